// A throwaway repository directory and a way to run the built tool in it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace testing_support {

class RepositoryTest : public ::testing::Test {
 protected:
  RepositoryTest() {
    // Unless a test says otherwise, signing is done by a fake gpg that
    // records each call as one line of its arguments joined by blanks,
    // written at once (the two signing runs go side by side). It holds one secret key, whatever is
    // asked for; it signs by writing "signature KEY" to the file after -o
    // (for --clearsign, between the text and the armour lines of a
    // clear-signed message, fakeClearSigned) and reports that signature as
    // made by KEY with SHA512; it exports KEY as "public key KEY". A fake
    // gpgv beside it finds a signature good when it names the key of the
    // keyring, and writes the text of a clear-signed one after --output.
    writeScript(repo("fake-gpg/gpg"),
                "printf '%s\\n' \"$*\" > " + shellQuote(repo("gpg-call")) + ".$$\n"
                    "cat " + shellQuote(repo("gpg-call")) + ".$$ >> " + shellQuote(repo("gpg-calls")) + "\n"
                    "rm " + shellQuote(repo("gpg-call")) + ".$$\n"
                    "for last; do :; done\n"
                    "case \" $* \" in\n"
                    "*' --list-secret-keys '*)\n"
                    "  printf 'sec:u:255:22:0:1::::::scSC:\\nfpr:::::::::%s:\\n' \"$last\"; exit 0;;\n"
                    "*' --export '*) echo \"public key $last\"; exit 0;;\n"
                    "esac\n"
                    "out=; key=; previous=\n"
                    "for argument in \"$@\"; do\n"
                    "  [ \"$previous\" = -o ] && out=$argument; [ \"$previous\" = --default-key ] && key=$argument\n"
                    "  previous=$argument\n"
                    "done\n"
                    "case \" $* \" in\n"
                    "*' --clearsign '*)\n"
                    "  { printf -- '-----BEGIN PGP SIGNED MESSAGE-----\\n\\n'; cat \"$last\"\n"
                    "    printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nsignature %s\\n-----END PGP SIGNATURE-----\\n' \"$key\"\n"
                    "  } > \"$out\";;\n"
                    "*) echo \"signature $key\" > \"$out\";;\n"
                    "esac\n"
                    "echo \"[GNUPG:] SIG_CREATED C 22 10 01 0 $key\"\n");
    writeScript(repo("fake-gpg/gpgv"),
                "keyring=; output=; previous=\n"
                "for argument in \"$@\"; do\n"
                "  [ \"$previous\" = --keyring ] && keyring=$argument; [ \"$previous\" = --output ] && output=$argument\n"
                "  signature=$previous; previous=$argument\n"
                "done\n"
                "[ -n \"$output\" ] && signature=$previous\n"
                "key=$(sed -n 's/^public key //p' \"$keyring\")\n"
                "signer=$(sed -n 's/^signature //p' \"$signature\")\n"
                "[ -n \"$signer\" ] || { echo '[GNUPG:] NODATA 1'; exit 2; }\n"
                "echo '[GNUPG:] NEWSIG'\n"
                "[ \"$signer\" = \"$key\" ] || { echo \"[GNUPG:] ERRSIG 0 22 10 00 0 9 $signer\"; exit 2; }\n"
                "[ -z \"$output\" ] || sed -n '3,$p' \"$signature\" | sed '/^-----BEGIN PGP SIGNATURE-----$/,$d' > \"$output\"\n"
                "echo \"[GNUPG:] GOODSIG $signer\"\n"
                "echo \"[GNUPG:] VALIDSIG $signer 2024-01-01 0 0 4 0 22 10 00 $signer\"\n");
  }

  // What the fake gpg writes into InRelease for the Release text `release`.
  static std::string fakeClearSigned(const std::string& release,
                                     const std::string& key = "8C41E07B3FA9D6254E1B0C97F36A82D5B40E7C19") {
    return "-----BEGIN PGP SIGNED MESSAGE-----\n\n" + release +
           "-----BEGIN PGP SIGNATURE-----\n\nsignature " + key + "\n-----END PGP SIGNATURE-----\n";
  }

  std::string repo(const std::string& relative) const { return dir_ / relative; }

  // A listing of everything outside dists/sid (dists itself and the lock
  // file are the run's to create), with sizes and digests, so a run can be
  // shown to leave it alone.
  std::string snapshotOutsideDist() const {
    TempDir scratch;
    shell("cd " + shellQuote(dir_.path()) +
          " && find . -path ./dists/sid -prune -o -path ./gpg-calls -prune -o -path ./.mkaptrepo.lock -prune -o"
          " ! -path ./dists -print0 | sort -z |"
          " xargs -0 -r stat -c '%n %F %s' > " + shellQuote(scratch / "list") +
          " && find pool -type f -print0 2>/dev/null | sort -z | xargs -0 -r md5sum >> " +
          shellQuote(scratch / "list") + " || true");
    return readFile(scratch / "list");
  }

  // Every entry below dists but the staging directory, with its type and
  // size, and every file's digest: equal snapshots mean byte for byte the
  // same tree.
  std::string distsSnapshot() const {
    const std::string find = "find . -path ./.sid.staging -prune -o ";
    return shellOutput("cd " + shellQuote(repo("dists")) + " && " + find +
                       "-printf '%p %y %s %l\\n' | LC_ALL=C sort && " + find +
                       "-type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum");
  }

  // Checks both signatures of dists/sid with gpgv against `key` exported
  // from the GnuPG home `home`; a failing check fails the test.
  void verifySignatures(const std::string& home, const std::string& key) const {
    shell("gpg --homedir " + shellQuote(home) + " --export " + key + " > " + shellQuote(repo("key.gpg")) +
          " 2>/dev/null");
    shell("gpgv --keyring " + shellQuote(repo("key.gpg")) + " " + shellQuote(repo("dists/sid/InRelease")) +
          " 2>/dev/null");
    shell("gpgv --keyring " + shellQuote(repo("key.gpg")) + " " + shellQuote(repo("dists/sid/Release.gpg")) + " " +
          shellQuote(repo("dists/sid/Release")) + " 2>/dev/null");
  }

  // Runs the tool with the fake gpg first on the search path; `environment`
  // entries come later and so override it; `launcher` as for runTool.
  ToolRun run(const std::vector<std::string>& environment = {}, const std::vector<std::string>& launcher = {}) const {
    std::vector<std::string> full = {"PATH=" + repo("fake-gpg") + ":" + std::getenv("PATH")};
    full.insert(full.end(), environment.begin(), environment.end());
    return runTool(MKAPTREPO_BINARY, dir_.path(), full, {}, launcher);
  }

  // The same with arguments, started in `workDir` (the repository when empty).
  ToolRun runWithArguments(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {},
                           const std::string& workDir = "") const {
    std::vector<std::string> full = {"PATH=" + repo("fake-gpg") + ":" + std::getenv("PATH")};
    full.insert(full.end(), environment.begin(), environment.end());
    return runTool(MKAPTREPO_BINARY, workDir.empty() ? dir_.path() : workDir, full, arguments);
  }

  TempDir dir_;
};

}  // namespace testing_support
