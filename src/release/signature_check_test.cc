/*
 * Feeds judgeGpgv() status text put together here, so neither gpgv nor a real key is needed. The
 * text goes through parseGpgvStatus() and then, with an exit status, a path, a key name and the
 * accepted fingerprints, into the verdict. Each test is a table whose `want` is the exact error
 * message, or empty for a pass. The first table varies the status text and exit status, the second
 * the signature's own expiry, the third the expiries of the keys. The tables measure lifetimes
 * against 1704153600, which is 02 Jan 2024 00:00:00 UTC.
 */
#include "release/signature_check.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

// Forty characters, as many as the hex fingerprint of a version 4 key has. One letter throughout
// makes the 16-digit key ID in the status lines a part of it: A for kKey, C for kOther.
const std::string kKey(40, 'A');
const std::string kSubkey(40, 'B');
const std::string kOther(40, 'C');
const std::string kPath = "dists/sid/InRelease";

// The signing key's fingerprint comes first and its primary key's last, so the two differ for a
// subkey's signature. The 0 after the creation time 1704067200 means the signature never expires.
// `digest` is the OpenPGP hash number: 8 is SHA256, 10 SHA512, 2 SHA1.
std::string validBy(const std::string& fingerprint, const std::string& primary, const std::string& digest = "8") {
  return "[GNUPG:] VALIDSIG " + fingerprint + " 2024-01-01 1704067200 0 4 0 22 " + digest + " 01 " + primary + "\n";
}

// Status lines as gpgv 2.2 writes them, and the verdict for each.
TEST(JudgeGpgv, OnlyGoodSignaturesByTheKeyPass) {
  const std::string newSig = "[GNUPG:] NEWSIG\n[GNUPG:] KEY_CONSIDERED " + kKey + " 0\n";
  // Names the key only by its ID. What counts is the fingerprint in the VALIDSIG line after it:
  // the case "good, by another key" keeps this line but has kOther there, and is refused.
  const std::string good = "[GNUPG:] GOODSIG AAAAAAAAAAAAAAAA throwaway <t@example.invalid>\n";
  const std::string refused = kPath + " does not verify: ";
  const std::string byOther = "signature in " + kPath + " was made by key " + kOther + ", not by signing key throwaway";
  // Text and exit status vary independently, as neither is enough alone: an expired key is refused
  // although the exit status is 0, and a bare NEWSIG with exit status 2 is refused for that
  // status.
  struct Case {
    const char* name;
    std::string status;
    int exitStatus;
    std::string want;  // empty: passes
  } cases[] = {
      {"good, by the key", newSig + good + validBy(kKey, kKey), 0, ""},
      {"good, by a subkey of the key", newSig + good + validBy(kSubkey, kKey), 0, ""},
      {"good, SHA512", newSig + good + validBy(kKey, kKey, "10"), 0, ""},
      {"bad", newSig + "[GNUPG:] BADSIG AAAAAAAAAAAAAAAA throwaway\n", 1, refused + "BAD signature"},
      {"bad beside good", newSig + good + validBy(kKey, kKey) + newSig + "[GNUPG:] BADSIG AAAAAAAAAAAAAAAA t\n", 1,
       refused + "BAD signature"},
      {"by a key the keyring lacks",
       newSig + "[GNUPG:] ERRSIG CCCCCCCCCCCCCCCC 22 8 00 1704067200 9 " + kOther + "\n[GNUPG:] NO_PUBKEY C\n", 2,
       byOther},
      {"by a key the keyring lacks, named by key ID only",
       newSig + "[GNUPG:] ERRSIG CCCCCCCCCCCCCCCC 22 8 00 1704067200 9\n", 2,
       "signature in " + kPath + " was made by key CCCCCCCCCCCCCCCC, not by signing key throwaway"},
      {"an algorithm gpgv cannot check", newSig + "[GNUPG:] ERRSIG AAAAAAAAAAAAAAAA 99 8 00 1704067200 4\n", 2,
       refused + "the signature cannot be checked"},
      {"an expired key", newSig + "[GNUPG:] EXPKEYSIG AAAAAAAAAAAAAAAA t\n" + validBy(kKey, kKey), 0,
       refused + "the signing key has expired"},
      {"a revoked key", newSig + "[GNUPG:] REVKEYSIG AAAAAAAAAAAAAAAA t\n", 1, refused + "the signing key is revoked"},
      {"an expired signature", newSig + "[GNUPG:] EXPSIG AAAAAAAAAAAAAAAA t\n", 1,
       refused + "the signature has expired"},
      {"junk or an empty file", "[GNUPG:] NODATA 1\n[GNUPG:] NODATA 2\n", 2, refused + "no signature found"},
      {"nothing said, success claimed", "", 0, refused + "no signature found"},
      {"a verdict only in words", "gpgv: [GNUPG:] GOODSIG claimed on standard output\nBADSIG\n", 0,
       refused + "no signature found"},
      {"a failure without a status", "[GNUPG:] NEWSIG\n", 2, refused + "gpgv exit status 2"},
      {"good, by another key", newSig + good + validBy(kOther, kOther), 0, byOther},
      {"good, SHA1", newSig + good + validBy(kKey, kKey, "2"), 0,
       "signature in " + kPath + " uses digest algorithm SHA1, which apt refuses: SHA256 or stronger is needed"},
  };
  // kOther is left out, which is what makes its signatures the refused ones.
  const std::vector<std::string> fingerprints = {kKey, kSubkey};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A signature that never expires holds for any lifetime.
    auto judged = judgeGpgv(parseGpgvStatus(c.status), c.exitStatus, kPath, "throwaway", fingerprints,
                            {1704153600, "Valid-Until (Tue, 02 Jan 2024 00:00:00 +0000)", {}});
    if (c.want.empty()) {
      EXPECT_OK(judged);
    } else {
      // Must stop here on an unexpected pass, since error() may only be called on a failure. The
      // cases after it are then not run.
      ASSERT_FALSE(judged);
      EXPECT_EQ(judged.error().message, c.want);
    }
  }
}

}  // namespace

// The signature's own expiry, from VALIDSIG as gpgv 2.2 writes it: it must
// not come before the time the Release is to hold until.
TEST(JudgeGpgv, ASignatureMustOutlastTheRelease) {
  const std::string newSig = "[GNUPG:] NEWSIG\n[GNUPG:] GOODSIG AAAAAAAAAAAAAAAA throwaway\n";
  // Like validBy(), but with `expire` in the field that is a fixed 0 there.
  const auto expiringAt = [&](const std::string& expire) {
    return newSig + "[GNUPG:] VALIDSIG " + kKey + " 2024-01-01 1704067200 " + expire + " 4 0 22 8 01 " + kKey + "\n";
  };
  // The moment to hold until, in seconds since the epoch, then the words the messages quote for
  // it, then the key expiries, none here.
  const SignatureLifetime lifetime = {1704153600, "Valid-Until (Tue, 02 Jan 2024 00:00:00 +0000)", {}};
  // The bound is inclusive: an expiry of exactly 1704153600 passes, while 1704153599 is refused
  // and printed as 23:59:59 of the day before. 0 stands for no expiry and must not be taken for a
  // moment in 1970, long before the bound.
  struct Case {
    std::string expire;
    std::string want;  // empty: passes
  } cases[] = {
      {"0", ""},
      {"1704153600", ""},
      {"1704240000", ""},
      {"1704153599",
       "signature in " + kPath + " expires Mon, 01 Jan 2024 23:59:59 +0000, before Valid-Until (Tue, 02 Jan 2024 "
       "00:00:00 +0000): clients would refuse the archive from then on"},
      {"1704067210",
       "signature in " + kPath + " expires Mon, 01 Jan 2024 00:00:10 +0000, before Valid-Until (Tue, 02 Jan 2024 "
       "00:00:00 +0000): clients would refuse the archive from then on"},
  };
  const std::vector<std::string> fingerprints = {kKey};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expire);
    // The exit status is 0 in every case, so a refusal can come only from the expiry.
    auto judged = judgeGpgv(parseGpgvStatus(expiringAt(c.expire)), 0, kPath, "throwaway", fingerprints, lifetime);
    if (c.want.empty()) {
      EXPECT_OK(judged);
    } else {
      ASSERT_FALSE(judged);
      EXPECT_EQ(judged.error().message, c.want);
    }
  }
  // Without a lifetime to meet, an expiring signature passes.
  EXPECT_OK(judgeGpgv(parseGpgvStatus(expiringAt("1704067210")), 0, kPath, "throwaway", fingerprints));
}

// The key that made a signature, or its primary key, expires with it: a
// key that expires before the Release must hold is refused as a signature
// that does. Keys the signature does not name do not count.
TEST(JudgeGpgv, TheSigningKeyMustOutlastTheRelease) {
  const std::string subkey = std::string(39, 'B') + "1";
  // The signature itself never expires, and it names two keys: the subkey that made it and, last,
  // the primary key kKey. A refusal can thus come only from the key expiries of the case.
  const std::string status = "[GNUPG:] NEWSIG\n[GNUPG:] GOODSIG AAAAAAAAAAAAAAAA throwaway\n[GNUPG:] VALIDSIG " +
                             subkey + " 2024-01-01 1704067200 0 4 0 22 8 01 " + kKey + "\n";
  const std::string before = ", before Valid-Until (Tue, 02 Jan 2024 00:00:00 +0000): clients would refuse the "
                             "archive from then on";
  struct Case {
    const char* name;
    // By full fingerprint; a key with no entry counts as one that does not expire. 1704067300 is
    // 100 seconds after the signature was made, hence 00:01:40 in the message.
    KeyExpiries expires;
    std::string want;  // empty: passes
  } cases[] = {
      {"none expires", {}, ""},
      {"both outlast it", {{kKey, 1704153600}, {subkey, 1704240000}}, ""},
      {"another key expires", {{std::string(40, 'C'), 1704067300}}, ""},
      {"the subkey expires", {{subkey, 1704153599}},
       "signing key " + subkey + " of the signature in " + kPath + " expires Mon, 01 Jan 2024 23:59:59 +0000" + before},
      {"the primary key expires", {{kKey, 1704067300}},
       "signing key " + kKey + " of the signature in " + kPath + " expires Mon, 01 Jan 2024 00:01:40 +0000" + before},
  };
  const std::vector<std::string> fingerprints = {kKey, subkey};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, because the key expiries travel inside the lifetime.
    const SignatureLifetime lifetime = {1704153600, "Valid-Until (Tue, 02 Jan 2024 00:00:00 +0000)", c.expires};
    auto judged = judgeGpgv(parseGpgvStatus(status), 0, kPath, "throwaway", fingerprints, lifetime);
    if (c.want.empty()) {
      EXPECT_OK(judged);
    } else {
      ASSERT_FALSE(judged);
      EXPECT_EQ(judged.error().message, c.want);
    }
  }
}
