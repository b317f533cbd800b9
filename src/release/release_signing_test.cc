/*
 * Checks the text-only parts of release signing against literal input, so no gpg, keyring or agent
 * is needed: parsing a colon listing, refusing unusable key names, and sorting failed gpg runs by
 * their status lines. Each test walks a table of rows, calls one function per row and compares the
 * result. The rows share no state, and a scoped trace puts the row's name or key into a failure
 * message.
 */
#include "release/release_signing.h"

#include <gtest/gtest.h>

// Only the first fpr line after a sec or ssb record counts, and only sec raises the key count, so
// a key with one subkey gives one key and two fingerprints.
TEST(ParseSecretKeyListing, CountsKeysAndTakesTheirFingerprints) {
  using Fingerprints = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string listing;
    size_t wantKeys;
    Fingerprints wantFingerprints;
    // Rows that leave this out still assert something: that no expiry was recorded.
    KeyExpiries wantExpires = {};
  } cases[] = {
      {"nothing", "", 0, {}},
      {"one key and a subkey; user ids and keygrips skipped",
       "sec:u:255:22:AB19:1797327338:::u:::scSC:::+::ed25519:::0:\nfpr:::::::::78E9:\ngrp:::::::::2047:\n"
       "uid:u::::1797327338::C2C8::throwaway <t@example.invalid>::::::::::0:\n"
       "ssb:u:255:22:800A:1797327338::::::s:::+::ed25519::\nfpr:::::::::113B:\ngrp:::::::::CC13:\n",
       1, Fingerprints{"78E9", "113B"}},
      {"two keys", "sec:u:::::\nfpr:::::::::AAAA:\nsec:u:::::\nfpr:::::::::BBBB:\n", 2,
       Fingerprints{"AAAA", "BBBB"}},
      {"expiring key and subkey",
       "sec:u:255:22:AB19:1797327338:1797413738::u:::scSC:::+::ed25519:::0:\nfpr:::::::::EEEE:\n"
       "ssb:u:255:22:800A:1797327338:1797400000:::::s:::+::ed25519::\nfpr:::::::::FFFF:\n"
       "ssb:u:255:22:800B:1797327338:junk:::::s:::+::ed25519::\nfpr:::::::::9999:\n",
       1, Fingerprints{"EEEE", "FFFF", "9999"}, {{"EEEE", 1797413738}, {"FFFF", 1797400000}}},
      // A public key's fingerprint is no secret key's.
      {"public records", "pub:u:::::\nfpr:::::::::CCCC:\nsub:u:::::\nfpr:::::::::DDDD:\n", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecretKeyListing listing = parseSecretKeyListing(c.listing);
    EXPECT_EQ(listing.secretKeys, c.wantKeys);
    // Order matters here: the primary key's fingerprint must come before those of its subkeys.
    EXPECT_EQ(listing.fingerprints, c.wantFingerprints);
    // A key without a usable date must be absent, not stored as 0: the subkey whose field 7 is
    // "junk" keeps its fingerprint 9999 but gets no entry.
    EXPECT_EQ(listing.expires, c.wantExpires);
  }
}

TEST(CheckSigningKey, TakesKeyIdsFingerprintsAndUserIdsWithoutControlCharacters) {
  const std::string control = "it holds a control character";
  // Wrong length and wrong characters share this reason: 20 valid hex digits are refused just like
  // an address after 0x. A trailing "!" is dropped before counting, so 0XF36A82D5B40E7C19! passes
  // with 16.
  const std::string notHex = "it starts with 0x but is not 8, 16 or 40 hexadecimal digits";
  struct Case {
    // A std::string, not a char pointer, so that the row with an embedded NUL keeps all 8 bytes.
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
      // The message operand is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(checked.has_value()) << checked.error().message;
    } else {
      // ASSERT leaves the test here, because the next statement reads error(), which needs a
      // failed result.
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().message, "MKAPTREPO_SIGNING_KEY is not a key fingerprint, key ID or user ID: " +
                                             c.wantReason);
    }
  }
}

TEST(ClassifyGpgFailure, StatusLinesOfGpgTwoPointTwo) {
  // What gpg 2.2 writes with --status-fd for each; the codes carry their
  // source in the top byte.
  const std::string considered =
      "[GNUPG:] KEY_CONSIDERED 8579B270EF2836F2837FFD277000E4BDD6F04741 0\n"
      "[GNUPG:] KEY_CONSIDERED 8579B270EF2836F2837FFD277000E4BDD6F04741 2\n[GNUPG:] BEGIN_SIGNING H8\n";
  struct Case {
    const char* name;
    // Only the low 16 bits of a code count: 150994961 is 9 * 2^24 + 17, hence 17, no secret key;
    // 67108949 is 4 * 2^24 + 85, hence 85, no pinentry.
    std::string status;
    // A launched pinentry outweighs an unrelated code: 83886179 leaves 99, which alone would be
    // other, yet that row wants passphrase.
    GpgFailure want;
  } cases[] = {
      {"a key it does not hold", "[GNUPG:] ERROR keylist.getkey 17\n", GpgFailure::noSecretKey},
      {"no secret key from another source", "[GNUPG:] FAILURE sign 150994961\n", GpgFailure::noSecretKey},
      {"--pinentry-mode error and a passphrase", considered + "[GNUPG:] FAILURE sign 67108949\n",
       GpgFailure::passphrase},
      {"a pinentry without a terminal",
       considered + "[GNUPG:] PINENTRY_LAUNCHED 6566 curses 1.2.1 - xterm - - 0/0 -\n[GNUPG:] FAILURE sign 83918950\n",
       GpgFailure::passphrase},
      {"a pinentry launched and then a failure of another kind",
       "[GNUPG:] PINENTRY_LAUNCHED 6566 curses 1.2.1 - - - - 0/0 -\n[GNUPG:] FAILURE sign 83886179\n",
       GpgFailure::passphrase},
      {"a passphrase asked for", "[GNUPG:] NEED_PASSPHRASE 7000E4BDD6F04741 7000E4BDD6F04741 22 0\n",
       GpgFailure::passphrase},
      {"a missing home", "[GNUPG:] ERROR add_keyblock_resource 33587281\n", GpgFailure::other},
      {"nothing", "", GpgFailure::other},
      {"not status lines", "gpg: signing failed: No pinentry\nFAILURE sign 67108949\n", GpgFailure::other},
      {"a code that is no number", "[GNUPG:] FAILURE sign 85x\n[GNUPG:] ERROR x\n", GpgFailure::other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classifyGpgFailure(c.status), c.want);
  }
}
