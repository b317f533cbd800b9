// End-to-end: the repository's settings file, mkaptrepo.conf, drives the run.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "support/repository_fixture.h"

using namespace testing_support;

namespace {

std::string withoutDate(const std::string& release) {
  return std::regex_replace(release, std::regex("\nDate: [^\n]*\n"), "\nDate: -\n");
}

// Everything in the repository but the fakes and their record, with types,
// sizes and digests: equal listings mean an untouched tree, a lock file not
// made included.
std::string wholeTree(const std::string& dir) {
  return shellOutput("cd " + shellQuote(dir) +
                     " && find . -path ./fake-gpg -prune -o -path ./gpg-calls -prune -o -printf '%p %y %s %m\\n' |"
                     " LC_ALL=C sort && find . -path ./fake-gpg -prune -o -type f -print0 | LC_ALL=C sort -z |"
                     " xargs -0 -r sha256sum");
}

class SettingsRunTest : public RepositoryTest {
 protected:
  // Packages written byte by byte, so that the archive made of them is the
  // same on every machine and can be compared with one kept in the tree.
  void writeFixedPool() const {
    const std::pair<const char*, const char*> packages[] = {
        {"app", "amd64"}, {"board", "riscv64"}, {"cloud", "arm64"}, {"docs", "all"}, {"legacy", "i386"},
        {"panel", "armhf"}, {"relay", "armhf"},
    };
    for (const auto& [name, arch] : packages) {
      writeFile(repo("pool/" + std::string(name) + "_1_" + arch + ".deb"),
                handMadeDeb({{"./control", controlFor(name, "1", arch)}}));
    }
  }
};

}  // namespace

// The archive of a repository without mkaptrepo.conf is the one the tool
// made before it read one: indexes and Release byte for byte but the Date
// (tests/expected/default-archive was made by that tool, from this pool).
TEST_F(SettingsRunTest, WithoutASettingsFileTheArchiveIsAsBefore) {
  writeFixedPool();
  ToolRun result = run();
  ASSERT_EQ(result.exitStatus, 0) << result.stderrText;
  const std::string expected = MKAPTREPO_SOURCE_DIR "/tests/expected/default-archive/";
  EXPECT_EQ(withoutDate(readFile(repo("dists/sid/Release"))), readFile(expected + "Release"));
  for (const char* arch : {"amd64", "riscv64", "arm64", "all"}) {
    SCOPED_TRACE(arch);
    EXPECT_EQ(readFile(repo("dists/sid/main/binary-" + std::string(arch) + "/Packages")),
              readFile(expected + "binary-" + arch + ".Packages"));
  }
}

TEST_F(SettingsRunTest, BadSettingsAreRefusedBeforeAnythingIsTouched) {
  writeFixedPool();
  struct Case {
    const char* name;
    std::string text;  // of mkaptrepo.conf
    std::string want;  // the fatal line
  } cases[] = {
      {"unknown field", "Origin: Lab\nLabel: Lab\nOrign: Lab\n", "mkaptrepo.conf: line 3: unknown field 'Orign'"},
      {"bad architecture", "Architectures: amd64\n armhff\n", "mkaptrepo.conf: line 2: 'armhff' is not a Debian architecture"},
      {"bad duration", "ValidFor: 7 days\n",
       "mkaptrepo.conf: line 1: ValidFor '7 days' is not a duration (numbers each with a unit, w, d, h, m or s, "
       "largest first: 7d, 1d12h)"},
      {"field twice", "Codename: lab\ncodename: lab\n", "mkaptrepo.conf: line 2: field 'Codename' given twice"},
      {"two paragraphs", "Origin: Lab\n\nLabel: Lab\n", "mkaptrepo.conf: line 3: a second paragraph; the file holds one"},
      {"a key gpg cannot take", "SignWith: 0x1234\n",
       "mkaptrepo.conf: line 1: SignWith '0x1234' is not a key fingerprint, key ID or user ID: it starts with 0x but "
       "is not 8, 16 or 40 hexadecimal digits"},
  };
  const std::string before = wholeTree(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(repo("mkaptrepo.conf"), c.text);
    const std::string withFile = wholeTree(dir_.path());
    ToolRun result = run();
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.messages().back(), "Failed to read settings: " + c.want);
    EXPECT_EQ(wholeTree(dir_.path()), withFile);
    ::unlink(repo("mkaptrepo.conf").c_str());
  }

  // A link, and a file that cannot be read: the settings are not given up
  // for the defaults.
  makeSymlink("elsewhere.conf", repo("mkaptrepo.conf"));
  writeFile(repo("elsewhere.conf"), "Origin: Lab\n");
  const std::string withLink = wholeTree(dir_.path());
  ToolRun linked = run();
  EXPECT_EQ(linked.exitStatus, 1);
  EXPECT_EQ(linked.messages().back(),
            "Failed to read settings: mkaptrepo.conf is a symbolic link; the settings are read from a regular file only");
  EXPECT_EQ(wholeTree(dir_.path()), withLink);
  shell("rm " + shellQuote(repo("mkaptrepo.conf")) + " " + shellQuote(repo("elsewhere.conf")) + " && mkdir " +
        shellQuote(repo("mkaptrepo.conf")));
  const std::string withDirectory = wholeTree(dir_.path());
  ToolRun unreadable = run();
  EXPECT_EQ(unreadable.exitStatus, 1);
  EXPECT_EQ(unreadable.messages().back(),
            "Failed to read settings: mkaptrepo.conf is a directory; the settings are read from a regular file only");
  EXPECT_EQ(wholeTree(dir_.path()), withDirectory);
  ::rmdir(repo("mkaptrepo.conf").c_str());
  EXPECT_EQ(wholeTree(dir_.path()), before);

  // A published archive stays as it was, byte for byte.
  ASSERT_EQ(run().exitStatus, 0);
  const std::string published = distsSnapshot();
  writeFile(repo("mkaptrepo.conf"), "Codename: sid\nOrign: Lab\n");
  EXPECT_EQ(run().exitStatus, 1);
  EXPECT_EQ(distsSnapshot(), published);
}

TEST_F(SettingsRunTest, SettingsNameTheArchiveItsIndexesAndItsRelease) {
  writeFixedPool();
  writeFile(repo("dists/sid/Release"), "another distribution's\n");
  writeFile(repo("mkaptrepo.conf"),
            "# The lab's own.\n"
            "Origin: Example Lab\n"
            "Label: Lab Tools\n"
            "Suite: stable\n"
            "Codename: lab\n"
            "Description: Tools of the lab\n"
            "Component: tools\n"
            "Architectures: i386 amd64\n"
            "SignWith: 0123456789ABCDEF0123456789ABCDEF01234567\n"
            "ValidFor: 1d12h\n"
            "SignedBy: 0123456789ABCDEF0123456789ABCDEF01234567,\n"
            " 89ABCDEF0123456789ABCDEF0123456789ABCDEF!\n"
            "NotAutomatic: yes\n"
            "ButAutomaticUpgrades: yes\n");
  ToolRun result = run({"MKAPTREPO_SIGNING_KEY=FEDCBA9876543210FEDCBA9876543210FEDCBA98"});
  ASSERT_EQ(result.exitStatus, 0) << result.stderrText;
  const std::vector<std::string> messages = result.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Cleaning up old dists directory: dists/lab"), messages.end());
  // "all" is no index of its own here, but a part of each.
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Left out 4 packages of architectures not in Architectures: arm64 (1), armhf (2), riscv64 (1)"),
            messages.end())
      << result.stderrText;
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Signing with GPG key: FEDCBA9876543210FEDCBA9876543210FEDCBA98"),
            messages.end());
  EXPECT_EQ(shellOutput("cd " + shellQuote(repo("dists/lab")) + " && find . -name by-hash -prune -o -type f -print | "
                        "LC_ALL=C sort"),
            "./InRelease\n./Release\n./Release.gpg\n"
            "./tools/binary-amd64/Packages\n./tools/binary-amd64/Packages.bz2\n./tools/binary-amd64/Packages.gz\n"
            "./tools/binary-i386/Packages\n./tools/binary-i386/Packages.bz2\n./tools/binary-i386/Packages.gz\n");
  EXPECT_EQ(readFile(repo("dists/sid/Release")), "another distribution's\n");
  for (const auto& [arch, names] : {std::pair<std::string, std::string>("i386", "legacy docs"), {"amd64", "app docs"}}) {
    SCOPED_TRACE(arch);
    EXPECT_EQ(shellOutput("sed -n 's/^Package: //p' " + shellQuote(repo("dists/lab/tools/binary-" + arch + "/Packages")) +
                          " | paste -sd' '"),
              names + "\n");
  }

  const std::string release = readFile(repo("dists/lab/Release"));
  const std::string header = release.substr(0, release.find("MD5Sum:\n"));
  std::smatch date;
  ASSERT_TRUE(std::regex_search(header, date, std::regex("Date: ([^\n]*)\n")));
  // Valid-Until is the Date plus 36 hours, written the same way.
  const std::string validUntil = shellOutput("LC_ALL=C date -u -d " + shellQuote(date[1].str() + " + 36 hours") +
                                             " '+%a, %d %b %Y %H:%M:%S +0000'");
  EXPECT_EQ(header,
            "Origin: Example Lab\n"
            "Label: Lab Tools\n"
            "Suite: stable\n"
            "Codename: lab\n"
            "Date: " + date[1].str() + "\n"
            "Valid-Until: " + validUntil +
            "Acquire-By-Hash: yes\n"
            "Architectures: i386 amd64\n"
            "Components: tools\n"
            "Description: Tools of the lab\n"
            "NotAutomatic: yes\n"
            "ButAutomaticUpgrades: yes\n"
            "Signed-By: 0123456789ABCDEF0123456789ABCDEF01234567, 89ABCDEF0123456789ABCDEF0123456789ABCDEF!\n");

  // The next run replaces dists/lab and carries what the last Release named
  // by digest; the scratch files went with the staging directory.
  const std::string firstIndex = shellOutput("sha256sum " + shellQuote(repo("dists/lab/tools/binary-i386/Packages")) +
                                             " | cut -c1-64");
  writeFile(repo("pool/later_1_i386.deb"), handMadeDeb({{"./control", controlFor("later", "1", "i386")}}));
  ASSERT_EQ(run().exitStatus, 0);
  EXPECT_TRUE(exists(repo("dists/lab/tools/binary-i386/by-hash/SHA256/" + firstIndex.substr(0, 64))));
  EXPECT_EQ(shellOutput("ls -A " + shellQuote(repo("dists"))), "lab\nsid\n");
}

// The settings that are the environment variables' too: the file's, unless
// a variable says otherwise.
TEST_F(SettingsRunTest, TheFileSetsWhatTheVariablesDoUnlessTheyAreSet) {
  writeFixedPool();
  writeFile(repo("mkaptrepo.conf"), "Cache: lab.db\nAllowEmpty: yes\n");
  // The variable left empty: the file's Cache.
  const std::string cacheHome = "XDG_CACHE_HOME=" + repo("cache");
  shell("mkdir -m 700 " + shellQuote(repo("cache")));
  // A package changed within the last second is read anew, cache or not.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(run({cacheHome, "MKAPTREPO_CACHE="}).exitStatus, 0);
  ToolRun cached = run({cacheHome, "MKAPTREPO_CACHE="});
  ASSERT_EQ(cached.exitStatus, 0) << cached.stderrText;
  const std::vector<std::string> messages = cached.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Scan cache: 7 packages from the cache, 0 read."),
            messages.end())
      << cached.stderrText;
  EXPECT_TRUE(exists(repo("cache/lab.db")));

  // AllowEmpty: yes lets an empty pool through; the variable set to no
  // does not.
  shell("rm -r " + shellQuote(repo("pool")) + " && mkdir " + shellQuote(repo("pool")));
  ToolRun refused = run({cacheHome, "MKAPTREPO_CACHE=", "MKAPTREPO_ALLOW_EMPTY=no"});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.messages().back(),
            "Refusing to replace an archive of 4 packages with an empty one: pool/ holds no packages "
            "(set AllowEmpty: yes in mkaptrepo.conf, or MKAPTREPO_ALLOW_EMPTY=yes, to allow it)");
  ToolRun emptied = run({cacheHome, "MKAPTREPO_CACHE="});
  EXPECT_EQ(emptied.exitStatus, 0) << emptied.stderrText;
  EXPECT_EQ(readFile(repo("dists/sid/main/binary-amd64/Packages")), "");
}

// With real gpg: a signature that would expire while clients still take the
// archive is refused before the switch, and the published tree stays.
TEST_F(SettingsRunTest, ASignatureThatExpiresTooSoonIsRefused) {
  writeFixedPool();
  const std::string home = repo("gnupg");
  const std::string key = throwawayKey(home);
  const std::vector<std::string> environment = {"PATH=" + std::string(std::getenv("PATH")), "GNUPGHOME=" + home,
                                                "MKAPTREPO_SIGNING_KEY=" + key};
  ASSERT_EQ(runTool(MKAPTREPO_BINARY, dir_.path(), environment).exitStatus, 0);
  const std::string published = distsSnapshot();
  shell("echo 'default-sig-expire seconds=600' >> " + shellQuote(home + "/gpg.conf"));
  struct Case {
    const char* name;
    std::string settings;
    std::string wantBefore;  // what the refusal says the signature must outlast
  } cases[] = {
      {"Valid-Until", "ValidFor: 1h\n", "before Valid-Until ("},
      {"the by-hash retention", "", "before the end of the by-hash retention ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(repo("mkaptrepo.conf"), c.settings);
    ToolRun result = runTool(MKAPTREPO_BINARY, dir_.path(), environment);
    EXPECT_EQ(result.exitStatus, 1);
    const std::string fatal = result.messages().back();
    const std::regex want("Failed to generate or sign Release file: signature in dists/sid/InRelease expires "
                          "[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} \\+0000, " +
                          std::regex_replace(c.wantBefore, std::regex("[()]"), "\\$&") +
                          "[^)]*\\): clients would refuse the archive from then on");
    EXPECT_TRUE(std::regex_match(fatal, want)) << fatal;
    EXPECT_EQ(distsSnapshot(), published);
  }
  // A signature that outlasts both is taken.
  writeFile(repo("mkaptrepo.conf"), "ValidFor: 5m\n");
  ToolRun taken = runTool(MKAPTREPO_BINARY, dir_.path(), environment);
  EXPECT_EQ(taken.exitStatus, 0) << taken.stderrText;

  // A key that expires before Valid-Until takes its signatures with it.
  shell("sed -i /default-sig-expire/d " + shellQuote(home + "/gpg.conf"));
  shell("GNUPGHOME=" + shellQuote(home) + " gpg --batch --quiet --passphrase '' --pinentry-mode loopback" +
        " --quick-set-expire " + key + " 1d");
  const std::string keyPublished = distsSnapshot();
  writeFile(repo("mkaptrepo.conf"), "ValidFor: 7d\n");
  ToolRun expiring = runTool(MKAPTREPO_BINARY, dir_.path(), environment);
  EXPECT_EQ(expiring.exitStatus, 1);
  const std::regex wantKey("Failed to generate or sign Release file: signing key " + key +
                           " of the signature in dists/sid/InRelease expires [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} "
                           "[0-9]{4} [0-9:]{8} \\+0000, before Valid-Until \\([^)]*\\): clients would refuse "
                           "the archive from then on");
  EXPECT_TRUE(std::regex_match(expiring.messages().back(), wantKey)) << expiring.stderrText;
  EXPECT_EQ(distsSnapshot(), keyPublished);
  writeFile(repo("mkaptrepo.conf"), "ValidFor: 12h\n");
  ToolRun beforeTheKey = runTool(MKAPTREPO_BINARY, dir_.path(), environment);
  EXPECT_EQ(beforeTheKey.exitStatus, 0) << beforeTheKey.stderrText;
  shell("GNUPGHOME=" + shellQuote(home) + " gpgconf --kill gpg-agent", false);
}
