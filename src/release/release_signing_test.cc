#include "release/release_signing.h"

#include <gtest/gtest.h>

TEST(ParseSecretKeyListing, CountsKeysAndTakesTheirFingerprints) {
  using Fingerprints = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string listing;
    size_t wantKeys;
    Fingerprints wantFingerprints;
  } cases[] = {
      {"nothing", "", 0, {}},
      {"one key and a subkey; user ids and keygrips skipped",
       "sec:u:255:22:AB19:1797327338:::u:::scSC:::+::ed25519:::0:\nfpr:::::::::78E9:\ngrp:::::::::2047:\n"
       "uid:u::::1797327338::C2C8::throwaway <t@example.invalid>::::::::::0:\n"
       "ssb:u:255:22:800A:1797327338::::::s:::+::ed25519::\nfpr:::::::::113B:\ngrp:::::::::CC13:\n",
       1, Fingerprints{"78E9", "113B"}},
      {"two keys", "sec:u:::::\nfpr:::::::::AAAA:\nsec:u:::::\nfpr:::::::::BBBB:\n", 2,
       Fingerprints{"AAAA", "BBBB"}},
      // A public key's fingerprint is no secret key's.
      {"public records", "pub:u:::::\nfpr:::::::::CCCC:\nsub:u:::::\nfpr:::::::::DDDD:\n", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecretKeyListing listing = parseSecretKeyListing(c.listing);
    EXPECT_EQ(listing.secretKeys, c.wantKeys);
    EXPECT_EQ(listing.fingerprints, c.wantFingerprints);
  }
}
