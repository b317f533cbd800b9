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

TEST(CheckSigningKey, TakesKeyIdsFingerprintsAndUserIdsWithoutControlCharacters) {
  const std::string control = "it holds a control character";
  const std::string notHex = "it starts with 0x but is not 8, 16 or 40 hexadecimal digits";
  struct Case {
    std::string key;
    std::string wantReason;  // empty: taken
  } cases[] = {
      {"8C41E07B3FA9D6254E1B0C97F36A82D5B40E7C19", ""},
      {"0x8c41e07b3fa9d6254e1b0c97f36a82d5b40e7c19", ""},
      {"0XF36A82D5B40E7C19!", ""},
      {"B40E7C19", ""},
      {"Archive Signing <archive@example.org>", ""},
      {"Zoë Müller", ""},
      {"=archive@example.org", ""},
      {"archive\n2026/01/01 00:00:00 Repository generation complete", control},
      {"archive\r", control},
      {"\x1b[2Jarchive", control},
      {"archive\x7f", control},
      {"archive\xc2\x9b" "2J", control},
      {std::string("arch\0ive", 8), control},
      {"0x123", notHex},
      {"0xB40E7C19B40E7C19B40E", notHex},
      {"0xarchive@example.org", notHex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto checked = checkSigningKey(c.key, "MKAPTREPO_SIGNING_KEY");
    if (c.wantReason.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message;
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().message, "MKAPTREPO_SIGNING_KEY is not a key fingerprint, key ID or user ID: " +
                                             c.wantReason);
    }
  }
}
