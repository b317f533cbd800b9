// End-to-end: the Release file and its signatures.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "support/repository_fixture.h"

using namespace testing_support;

namespace {

const std::string kDefaultKey = "8C41E07B3FA9D6254E1B0C97F36A82D5B40E7C19";

class ReleaseTest : public RepositoryTest {
 protected:
  void SetUp() override {
    buildDeb(repo("pool/main/a/app_1_amd64.deb"), controlFor("app", "1", "amd64"));
    buildDeb(repo("pool/main/d/doc_1_all.deb"), controlFor("doc", "1", "all"));
  }

  // A directory for the search path with dpkg-deb, bzip2 and what they use, but no gpg.
  std::string toolsWithoutGpg() {
    for (const char* tool : {"dpkg-deb", "bzip2", "tar", "xz", "gzip", "zstd"}) {
      ::mkdir(repo("tools").c_str(), 0755);
      testing_support::makeSymlink((std::string("/usr/bin/") + tool).c_str(), repo(std::string("tools/") + tool).c_str());
    }
    return repo("tools");
  }
};

// The entry lines of one Release section: relative path -> {sum, size}.
std::map<std::string, std::pair<std::string, std::string>> section(const std::string& release,
                                                                   const std::string& name) {
  std::map<std::string, std::pair<std::string, std::string>> entries;
  std::istringstream in(release.substr(release.find("\n" + name + ":\n") + name.size() + 3));
  for (std::string line; std::getline(in, line) && line.starts_with(" ");) {
    std::istringstream fields(line);
    std::string sum, size, path;
    fields >> sum >> size >> path;
    entries[path] = {sum, size};
  }
  return entries;
}

// The first word a command prints: here a digest or a size worked out by the
// system's own tools, independent of the tool's digest code.
std::string firstWordOf(const std::string& command) {
  const std::string output = shellOutput(command);
  return output.substr(0, output.find_first_of(" \n"));
}

}  // namespace

TEST_F(ReleaseTest, SignedWithARealKeyAndEveryEntryMatches) {
  const std::string home = repo("gnupg");
  const std::string key = throwawayKey(home);
  ASSERT_EQ(key.size(), 40u);

  ToolRun result = run({"PATH=" + std::string(std::getenv("PATH")), "GNUPGHOME=" + home,
                        "MKAPTREPO_SIGNING_KEY=" + key, "TZ=Asia/Tokyo", "LC_ALL=de_DE.UTF-8"});
  shell("GNUPGHOME=" + shellQuote(home) + " gpgconf --kill gpg-agent");
  ASSERT_EQ(result.exitStatus, 0) << result.stderrText;
  std::vector<std::string> messages = result.messages();
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(messages.end() - 3, messages.end()),
            (std::vector<std::string>{"Generating and signing Release file...", "Signing with GPG key: " + key,
                                      "--- Repository generation complete! ---"}));

  verifySignatures(home, key);

  const std::string release = readFile(repo("dists/sid/Release"));
  EXPECT_TRUE(std::regex_search(
      release, std::regex("^Origin: Corvane Debian Sid\nLabel: Corvane Debian Sid\nSuite: sid\nCodename: sid\n"
                          "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|"
                          "Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d \\+0000\nAcquire-By-Hash: yes\nArchitectures: amd64 riscv64 arm64 all\n"
                          "Components: main\nDescription: Tooling for RiscV, Semiconductor Designs & Private "
                          "Clouds\nMD5Sum:\n")))
      << release;
  struct Section {
    const char* name;
    const char* digestProgram;
    size_t digestLength;  // so that a failed oracle cannot pass as a match
  } sections[] = {{"MD5Sum", "md5sum", 32}, {"SHA1", "sha1sum", 40}, {"SHA256", "sha256sum", 64}};
  for (const auto& [name, digestProgram, digestLength] : sections) {
    SCOPED_TRACE(name);
    auto entries = section(release, name);
    ASSERT_EQ(entries.size(), 12u);
    for (const char* arch : {"amd64", "riscv64", "arm64", "all"}) {
      for (const char* file : {"Packages", "Packages.gz", "Packages.bz2"}) {
        const std::string relative = std::string("main/binary-") + arch + "/" + file;
        const std::string path = shellQuote(repo("dists/sid/" + relative));
        const std::string sum = firstWordOf(std::string(digestProgram) + " " + path);
        ASSERT_EQ(sum.size(), digestLength);
        EXPECT_EQ(entries[relative], std::make_pair(sum, firstWordOf("stat -c %s " + path)));
        if (digestLength == 64) {
          // The same bytes under their digest, beside the file.
          EXPECT_EQ(readFile(repo("dists/sid/main/binary-" + std::string(arch) + "/by-hash/SHA256/" + sum)),
                    readFile(repo("dists/sid/" + relative)));
        }
      }
    }
  }
  // Walk order: byte-wise names, not the order of the architectures.
  const size_t all = release.find("main/binary-all/Packages.bz2\n");
  EXPECT_LT(release.find("main/binary-all/Packages\n"), all);
  EXPECT_LT(all, release.find("main/binary-all/Packages.gz\n"));
  EXPECT_LT(release.find("main/binary-arm64/Packages.gz\n"), release.find("main/binary-riscv64/Packages\n"));
}

TEST_F(ReleaseTest, GpgArgumentsAndKeySetting) {
  struct Case {
    std::vector<std::string> environment;
    std::string key;
  } cases[] = {
      {{"MKAPTREPO_SIGNING_KEY="}, kDefaultKey},
      {{"MKAPTREPO_SIGNING_KEY=0123456789ABCDEF0123456789ABCDEF01234567"}, "0123456789ABCDEF0123456789ABCDEF01234567"},
      {{"MKAPTREPO_SIGNING_KEY=throwaway"}, "throwaway"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ::unlink(repo("gpg-calls").c_str());
    ToolRun result = run(c.environment);
    ASSERT_EQ(result.exitStatus, 0) << result.stderrText;
    EXPECT_NE(result.stderrText.find(" Signing with GPG key: " + c.key + "\n"), std::string::npos);
    // The lookup before the scan; the two signing runs with their fixed
    // arguments (as unattended as the others: never a question, never a
    // pinentry), in either order; a second lookup only for a key named
    // otherwise than by its fingerprint; the export of the key the checks
    // verify with, by its fingerprint.
    std::vector<std::string> calls;
    std::istringstream callLines(readFile(repo("gpg-calls")));
    for (std::string line; std::getline(callLines, line);) calls.push_back(line);
    std::sort(calls.begin(), calls.end());
    std::vector<std::string> want = {
        "--batch --pinentry-mode error --status-fd 1 --default-key " + c.key +
            " --clearsign -o dists/sid/InRelease dists/sid/Release",
        "--batch --pinentry-mode error --status-fd 1 --default-key " + c.key +
            " -abs -o dists/sid/Release.gpg dists/sid/Release",
    };
    const std::string lookup = "--batch --status-fd 1 --with-colons --list-secret-keys -- " + c.key;
    want.push_back(lookup);
    if (c.key.size() != 40) want.push_back(lookup);
    // The fake's lookup gives the name it was asked for as the fingerprint.
    want.push_back("--batch --export -- " + c.key);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(calls, want);
  }
}

TEST_F(ReleaseTest, SigningAndWalkFailures) {
  const std::string tools = toolsWithoutGpg();
  // Each fails one signing run and leaves the rest to the usual fake.
  const std::string usualGpg = "exec " + shellQuote(repo("fake-gpg/gpg")) + " \"$@\"\n";
  writeScript(repo("failing-first/gpg"),
              "case \" $* \" in *' --clearsign '*) echo 'gpg: signing failed: No secret key' >&2; exit 2;; esac\n" +
                  usualGpg);
  writeScript(repo("failing-second/gpg"),
              "case \" $* \" in *' -abs '*) echo 'gpg: agent gone' >&2; kill -9 $$;; esac\n" + usualGpg);
  // The fake gpg alone, without the fake gpgv beside it; and one that exports nothing.
  ::mkdir(repo("gpg-only").c_str(), 0755);
  makeSymlink(repo("fake-gpg/gpg"), repo("gpg-only/gpg"));
  writeScript(repo("exporting-nothing/gpg"), "case \" $* \" in *' --export '*) exit 0;; esac\n" + usualGpg);
  // One that lists another key than the fingerprint asked for.
  const std::string otherKey(40, 'E');
  writeScript(repo("listing-another/gpg"), "case \" $* \" in *' --list-secret-keys '*)\n"
                                           "  printf 'sec:u:255:22:0:1::::::scSC:\\nfpr:::::::::" + otherKey +
                                               ":\\n'; exit 0;;\nesac\n" + usualGpg);
  // A link to a directory appears among the indexes before the Release stage.
  writeScript(repo("linking/bzip2"),
              "ln -sfn /tmp dists/sid/main/binary-all/zz-link\nexec /usr/bin/bzip2 \"$@\"\n");
  const std::string commandTail = " --batch --pinentry-mode error --status-fd 1 --default-key " + kDefaultKey;
  struct Case {
    const char* name;
    std::string path;
    std::string wantTail;
  } cases[] = {
      {"gpg missing", tools,
       " Failed to check the signing key: failed to look up signing key " + kDefaultKey +
           ": command 'gpg --batch --status-fd 1 --with-colons --list-secret-keys -- " + kDefaultKey +
           "' failed: exec: \"gpg\": executable file not found in $PATH\n"},
      {"first run fails", repo("failing-first") + ":" + tools,
       " Failed to generate or sign Release file: failed to create InRelease: command '" +
           repo("failing-first/gpg") + commandTail +
           " --clearsign -o dists/sid/InRelease dists/sid/Release' failed: exit status 2\n"
           "Stderr: gpg: signing failed: No secret key\n"},
      {"second run fails", repo("failing-second") + ":" + tools,
       " Failed to generate or sign Release file: failed to create Release.gpg: command '" +
           repo("failing-second/gpg") + commandTail +
           " -abs -o dists/sid/Release.gpg dists/sid/Release' failed: signal: killed\nStderr: gpg: agent gone\n"},
      {"gpgv missing", repo("gpg-only") + ":" + tools,
       " Failed to generate or sign Release file: failed to verify dists/sid/InRelease: command 'gpgv --homedir "
       "dists/.sid.verify --ignore-time-conflict --status-fd 1 --keyring dists/.sid.verify/signing-key.gpg --output "
       "dists/.sid.verify/InRelease.text dists/sid/InRelease' failed: exec: \"gpgv\": executable file not found in "
       "$PATH\n"},
      {"the lookup lists another key", repo("listing-another") + ":" + repo("fake-gpg") + ":" + tools,
       " Failed to check the signing key: signing key " + kDefaultKey + " is not among the keys gpg lists for it: " +
           otherKey + "\n"},
      {"the export gives nothing", repo("exporting-nothing") + ":" + repo("fake-gpg") + ":" + tools,
       " Failed to generate or sign Release file: failed to export signing key " + kDefaultKey +
           ": gpg exported nothing\n"},
      {"walk fails", repo("linking") + ":" + repo("fake-gpg") + ":" + std::string(std::getenv("PATH")),
       " Failed to generate or sign Release file: could not walk path for checksums: read "
       "dists/sid/main/binary-all/zz-link: is a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun result = run({"PATH=" + c.path, "MKAPTREPO_SIGNING_KEY="});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_TRUE(result.stderrText.ends_with(c.wantTail)) << result.stderrText;
    // Whatever the failing step left is gone with the staging directory
    // (a missing gpg stops the run before it makes one).
    EXPECT_EQ(shellOutput("ls -A " + shellQuote(repo("dists")) + " 2>/dev/null || true"), "");
  }
}

TEST_F(ReleaseTest, OnlyTheNamedKeySigns) {
  // Two secret keys in one real keyring; the second signs through a subkey.
  const std::string home = repo("gnupg");
  const std::string first = throwawayKey(home);
  const std::string gpgHere = "GNUPGHOME=" + shellQuote(home) + " gpg --batch --quiet --passphrase ''";
  shell(gpgHere + " --quick-gen-key 'second throwaway <second@example.invalid>' ed25519 sign never");
  const std::string second = shellOutput(gpgHere + " --with-colons --list-secret-keys second |"
                                                   " awk -F: '$1 == \"fpr\" { printf \"%s\", $10; exit }'");
  shell(gpgHere + " --quick-add-key " + second + " ed25519 sign never");
  // gpg names the subkey that made a signature.
  const std::string secondSubkey = shellOutput(gpgHere + " --with-colons --list-secret-keys second |"
                                                         " awk -F: '$1 == \"fpr\" { last = $10 } END { printf \"%s\", last }'");
  ASSERT_EQ(first.size(), 40u);
  ASSERT_EQ(second.size(), 40u);
  ASSERT_EQ(secondSubkey.size(), 40u);
  ASSERT_NE(secondSubkey, second);
  const std::string absent = "0123456789ABCDEF0123456789ABCDEF01234567";
  const std::string failed = "Failed to generate or sign Release file: ";

  struct Case {
    const char* name;
    std::string key;
    std::string gpgConf;   // written to GNUPGHOME/gpg.conf
    std::string wantLast;  // the last line, or its start up to gpg's own standard error
  } cases[] = {
      {"key not in the keyring", absent, "",
       "Failed to check the signing key: no secret key " + absent + " in the GnuPG home " + home +
           " (choose the signing key with SignWith in mkaptrepo.conf or MKAPTREPO_SIGNING_KEY)"},
      {"name matching two keys", "throwaway", "",
       "Failed to check the signing key: signing key throwaway matches 2 secret keys, not one"},
      {"another key configured to sign", first, "local-user " + second + "\n",
       failed + "signature in dists/sid/InRelease was made by key " + secondSubkey + ", not by signing key " + first},
      {"a signing subkey of the named key", second, "", "--- Repository generation complete! ---"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(home + "/gpg.conf", c.gpgConf, 0600);
    ToolRun result = run({"PATH=" + std::string(std::getenv("PATH")), "GNUPGHOME=" + home,
                          "MKAPTREPO_SIGNING_KEY=" + c.key});
    const std::string& stderrText = result.stderrText;
    const std::vector<std::string> messages = result.messages();
    const bool succeeds = c.wantLast.starts_with("---");
    EXPECT_EQ(result.exitStatus, succeeds ? 0 : 1) << stderrText;
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), c.wantLast) << stderrText;
    // A signature by a wrong key is never published.
    EXPECT_EQ(exists(repo("dists/sid/InRelease")), succeeds);
  }
  shell("GNUPGHOME=" + shellQuote(home) + " gpgconf --kill gpg-agent");
}

// Signing that would give apt an archive it rejects, or that would wait for
// an answer, fails the run, and what was published stays as it was.
TEST_F(ReleaseTest, SigningThatAptRefusesOrThatAsksFailsTheRun) {
  const std::string home = repo("gnupg");
  const std::string key = throwawayKey(home);
  ASSERT_EQ(key.size(), 40u);
  // A second key under a passphrase, which the agent no longer holds. The
  // pinentry notes each time it is asked and answers nothing.
  writeScript(repo("pinentry"), "touch " + shellQuote(repo("pinentry-asked")) + "\nexit 1\n");
  writeFile(home + "/gpg-agent.conf", "pinentry-program " + repo("pinentry") + "\n", 0600);
  const std::string gpgHere = "GNUPGHOME=" + shellQuote(home) + " gpg --batch --quiet";
  shell(gpgHere + " --pinentry-mode loopback --passphrase secret"
                  " --quick-gen-key 'locked throwaway <locked@example.invalid>' ed25519 sign never");
  const std::string locked = shellOutput(gpgHere + " --with-colons --list-secret-keys locked |"
                                                   " awk -F: '$1 == \"fpr\" { printf \"%s\", $10; exit }'");
  ASSERT_EQ(locked.size(), 40u);
  shell("GNUPGHOME=" + shellQuote(home) + " gpgconf --kill gpg-agent");

  // No terminal to ask on, and a bound that only a run left waiting reaches.
  writeScript(repo("detached"), "exec timeout 300 setsid -w " + shellQuote(MKAPTREPO_BINARY) + "\n");
  const auto runWith = [&](const std::string& signingKey) {
    return runTool(repo("detached"), dir_.path(),
                   {"PATH=" + std::string(std::getenv("PATH")), "GNUPGHOME=" + home,
                    "MKAPTREPO_SIGNING_KEY=" + signingKey});
  };
  ToolRun first = runWith(key);
  ASSERT_EQ(first.exitStatus, 0) << first.stderrText;
  const std::string published = distsSnapshot();
  const std::string failed = "Failed to generate or sign Release file: ";

  struct Case {
    const char* name;
    std::string key;
    std::string gpgConf;  // written to GNUPGHOME/gpg.conf
    std::string wantLine;  // the fatal line
  } cases[] = {
      {"SHA1 configured", key, "digest-algo SHA1\npersonal-digest-preferences SHA1\n",
       failed + "signature in dists/sid/InRelease uses digest algorithm SHA1, which apt refuses: SHA256 or "
                "stronger is needed"},
      {"a key under a passphrase", locked, "",
       failed + "failed to create InRelease: signing key " + locked +
           " needs a passphrase and no one can type it here; see UNATTENDED SIGNING in mkaptrepo(1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(home + "/gpg.conf", c.gpgConf, 0600);
    ToolRun result = runWith(c.key);
    EXPECT_EQ(result.exitStatus, 1) << result.stderrText;
    const std::vector<std::string> messages = result.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), c.wantLine) << result.stderrText;
    EXPECT_EQ(distsSnapshot(), published);
  }
  EXPECT_FALSE(exists(repo("pinentry-asked")));
  shell("GNUPGHOME=" + shellQuote(home) + " gpgconf --kill gpg-agent");
}

// Whatever answers to the name gpg and reports signatures made, or a real
// gpg whose configuration makes signatures nobody accepts: the files are
// checked as clients check them, and the published archive stays as it was.
TEST_F(ReleaseTest, SignaturesClientsRefuseFailTheRun) {
  const std::string home = repo("gnupg");
  const std::string key = throwawayKey(home);
  const std::string other = throwawayKey(repo("other-gnupg"));
  ASSERT_EQ(key.size(), 40u);
  ASSERT_EQ(other.size(), 40u);
  const std::string realGpg = shellOutput("printf %s \"$(command -v gpg)\"");
  const std::vector<std::string> environment = {"PATH=" + repo("wrapper") + ":" + std::string(std::getenv("PATH")),
                                                "GNUPGHOME=" + home, "MKAPTREPO_SIGNING_KEY=" + key};
  ASSERT_EQ(run(environment).exitStatus, 0);
  const std::string published = distsSnapshot();

  // Each wrapper lets the real gpg sign, and report it on its status line,
  // then does what it does to the file of one of the two runs.
  const auto wrapper = [&](const std::string& run, const std::string& action) {
    return "out=; previous=\nfor argument; do [ \"$previous\" = -o ] && out=$argument; previous=$argument; done\n" +
           shellQuote(realGpg) + " \"$@\" || exit\ncase \" $* \" in *' " + run + " '*) " + action + ";; esac\n";
  };
  const std::string failed = "Failed to generate or sign Release file: ";
  struct Case {
    const char* name;
    std::string wrapperBody;  // empty: the real gpg
    std::string gpgConf;
    std::string wantLine;
  } cases[] = {
      {"junk written", wrapper("--clearsign", "echo junk > \"$out\""), "",
       failed + "dists/sid/InRelease does not verify: no signature found"},
      {"an empty file", wrapper("-abs", ": > \"$out\""), "",
       failed + "dists/sid/Release.gpg does not verify: no signature found"},
      {"no file", wrapper("--clearsign", "rm \"$out\""), "", failed + "dists/sid/InRelease is missing"},
      {"a signature by another key",
       wrapper("-abs", "rm \"$out\" && " + shellQuote(realGpg) + " --homedir " + shellQuote(repo("other-gnupg")) +
                           " --batch -abs -o \"$out\" \"$previous\""),
       "", failed + "signature in dists/sid/Release.gpg was made by key " + other + ", not by signing key " + key},
      {"an InRelease over another text",
       wrapper("--clearsign", "sed 's/^Suite: sid$/Suite: stable/' \"$previous\" | " + shellQuote(realGpg) +
                                  " --batch --yes --default-key " + key + " --clearsign -o \"$out\""),
       "", failed + "dists/sid/InRelease signs another text than dists/sid/Release"},
      {"a critical notation in gpg.conf", "", "sig-notation !crit@example.invalid=1\n",
       failed + "dists/sid/InRelease does not verify: BAD signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell("rm -rf " + shellQuote(repo("wrapper")));
    if (!c.wrapperBody.empty()) writeScript(repo("wrapper/gpg"), c.wrapperBody);
    writeFile(home + "/gpg.conf", c.gpgConf, 0600);
    ToolRun result = run(environment);
    EXPECT_EQ(result.exitStatus, 1);
    ASSERT_FALSE(result.messages().empty());
    EXPECT_EQ(result.messages().back(), c.wantLine) << result.stderrText;
    EXPECT_EQ(distsSnapshot(), published);
    EXPECT_EQ(shellOutput("ls -A " + shellQuote(repo("dists"))), "sid\n");
  }
  shell("GNUPGHOME=" + shellQuote(home) + " gpgconf --kill gpg-agent");
  shell("GNUPGHOME=" + shellQuote(repo("other-gnupg")) + " gpgconf --kill gpg-agent");
}
