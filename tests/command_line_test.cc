// End-to-end: the tool's arguments, its quiet mode, and the runs it refuses
// before they begin (no repository here, no signing key).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/repository_fixture.h"

using namespace testing_support;

namespace {

// Runs the tool with chosen arguments, environment and working directory, then compares its exit
// status, its output and the tree it leaves. SetUp puts one package into the pool and a dpkg-deb
// wrapper into recording/, which takes effect in runs whose PATH names that directory first. Tests
// of refused or informational runs take a listing before and after: a scan through the wrapper
// would add dpkg-deb-runs, so equal listings also show that no package was read. The other tests
// let the tool publish and look at dists/ and the messages.
class CommandLineTest : public RepositoryTest {
 protected:
  // The wrapper has to call the real dpkg-deb by its absolute path: by name it would find itself
  // first in PATH and run for ever.
  void SetUp() override {
    buildDeb(repo("pool/main/a/app_1_amd64.deb"), controlFor("app", "1", "amd64"));
    // A dpkg-deb that notes each run: a refused run must not have scanned.
    writeScript(repo("recording/dpkg-deb"), "echo run >> " + shellQuote(repo("dpkg-deb-runs")) +
                                                "\nexec /usr/bin/dpkg-deb \"$@\"\n");
  }

  // The order matters: the recording dpkg-deb and the fake gpg must come before the system's
  // programs, which stay reachable for the rest.
  std::string recordingPath() const { return "PATH=" + repo("recording") + ":" + repo("fake-gpg") + ":" + std::getenv("PATH"); }

  // Every name below `path` with its type: equal listings, nothing made or removed.
  static std::string listing(const std::string& path) {
    // Entering the directory first keeps names relative, so an empty directory lists as ". d".
    // LC_ALL=C makes the order independent of the locale. Contents are not compared: a file
    // rewritten in place goes unnoticed.
    return shellOutput("cd " + shellQuote(path) + " && find . -printf '%p %y\\n' | LC_ALL=C sort");
  }

  // The directory as the kernel resolves it, as the tool names it.
  static std::string resolved(const std::string& path) {
    // pwd -P follows symbolic links, so the expected messages hold even if the temporary directory
    // is reached through one.
    std::string physical = shellOutput("cd " + shellQuote(path) + " && pwd -P");
    // Drops the newline that pwd prints. There must be output, as pop_back on an empty string is
    // undefined.
    physical.pop_back();
    return physical;
  }
};

}  // namespace

TEST_F(CommandLineTest, HelpAndVersionPrintAndTouchNothing) {
  const std::string before = listing(dir_.path());
  // The version the package is built as.
  const std::string version =
      shellOutput("sed -n '1s/^mkaptrepo (\\([^)]*\\)).*/\\1/p' '" MKAPTREPO_SOURCE_DIR "/debian/changelog'");
  // sed prints nothing unless the changelog's first line has the expected form; stopping here
  // avoids comparing with a bare "mkaptrepo ".
  ASSERT_FALSE(version.empty());
  for (const char* option : {"--help", "-h", "--version"}) {
    SCOPED_TRACE(option);
    // -q and -C are read, but nothing is run.
    ToolRun result = runWithArguments({"-q", "-C", "pool", option}, {recordingPath()});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.stderrText, "");
    if (std::string(option) == "--version") {
      // `version` still carries the newline sed printed, so none is added here.
      EXPECT_EQ(result.stdoutText, "mkaptrepo " + version);
    } else {
      // Only the first and last lines are pinned; between them a mention of the configuration file
      // and the key variable is enough, so the help text can be reworded.
      EXPECT_TRUE(result.stdoutText.starts_with("Usage: mkaptrepo [-q] [-C DIR]\n")) << result.stdoutText;
      EXPECT_NE(result.stdoutText.find("mkaptrepo.conf"), std::string::npos);
      EXPECT_NE(result.stdoutText.find("MKAPTREPO_SIGNING_KEY"), std::string::npos);
      EXPECT_TRUE(result.stdoutText.ends_with("See mkaptrepo(1).\n"));
    }
  }
  EXPECT_EQ(listing(dir_.path()), before);
}

TEST_F(CommandLineTest, RefusedArgumentsTouchNothing) {
  // Made before the listing, so that "-C elsewhere" names a real directory and the refusal can
  // only be about -x.
  ASSERT_EQ(::mkdir(repo("elsewhere").c_str(), 0755), 0);
  const std::string before = listing(dir_.path());
  // After "--" even "--help" is a plain argument. The last row holds an escape and a bell byte,
  // which the message must show as \x1B and \x07 while the printable text between them stays. In
  // the literal, "\x1b" ends at "]" because that is no hex digit; a digit or a letter a to f there
  // would be taken into the escape.
  struct Case {
    std::vector<std::string> arguments;
    std::string wantStderr;
  } cases[] = {
      {{"--foo"}, "mkaptrepo: unknown option '--foo'; see mkaptrepo --help\n"},
      {{"-C", "elsewhere", "-x"}, "mkaptrepo: unknown option '-x'; see mkaptrepo --help\n"},
      {{"pool"}, "mkaptrepo: unexpected argument 'pool'; see mkaptrepo --help\n"},
      {{"--", "--help"}, "mkaptrepo: unexpected argument '--help'; see mkaptrepo --help\n"},
      {{"-q", "-C"}, "mkaptrepo: option '-C' needs a directory; see mkaptrepo --help\n"},
      {{"--quiet=yes"}, "mkaptrepo: option '--quiet' takes no value; see mkaptrepo --help\n"},
      {{"--\x1b]0;owned\x07"}, "mkaptrepo: unknown option '--\\x1B]0;owned\\x07'; see mkaptrepo --help\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantStderr);
    ToolRun result = runWithArguments(c.arguments, {recordingPath()});
    // Status 2 is for arguments the tool refuses; the runs in these tests that fail for other
    // reasons end with 1.
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.stdoutText, "");
    EXPECT_EQ(result.stderrText, c.wantStderr);
  }
  // No lock file, no dists/, no scan.
  EXPECT_EQ(listing(dir_.path()), before);
}

TEST_F(CommandLineTest, DirectoryOptionRunsThereAsIfStartedThere) {
  // A real key in a GnuPG home named relative to the repository: it is
  // found from the directory entered, not from where the tool started.
  const std::string key = throwawayKey(repo("gnupg"));
  // A version 4 fingerprint has 40 hex digits. Without a usable key the runs below would fail for
  // a reason unrelated to -C.
  ASSERT_EQ(key.size(), 40u);
  TempDir elsewhere;
  // Splits the path at its last slash: "/tmp/abc" gives the parent "/tmp" and, one character
  // further on, the name "abc".
  const std::string parent = dir_.path().substr(0, dir_.path().rfind('/'));
  const std::string name = dir_.path().substr(parent.size() + 1);
  // fake-gpg is left out of this PATH, because the relative GNUPGHOME is only put to the test by a
  // gpg that reads it.
  const std::vector<std::string> environment = {"PATH=" + std::string(std::getenv("PATH")), "GNUPGHOME=gnupg",
                                                "MKAPTREPO_SIGNING_KEY=" + key};
  // The third row gives the option twice: the second, relative name must be resolved from the
  // directory the first one entered. The fourth starts in the parent, where the name alone is
  // enough.
  struct Case {
    std::vector<std::string> arguments;
    std::string workDir;
  } cases[] = {
      {{"-C", dir_.path()}, elsewhere.path()},
      {{"--directory=" + dir_.path()}, elsewhere.path()},
      {{"-C" + parent, "--directory", name}, elsewhere.path()},
      {{"-C", name}, parent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    // Without this, a run that wrote to the wrong place would pass on the index left by the row
    // before.
    shell("rm -rf " + shellQuote(repo("dists")));
    ToolRun result = runWithArguments(c.arguments, environment, c.workDir);
    ASSERT_EQ(result.exitStatus, 0) << result.stderrText;
    EXPECT_NE(readFile(repo("dists/sid/main/binary-amd64/Packages")).find("Filename: pool/main/a/app_1_amd64.deb\n"),
              std::string::npos);
    verifySignatures(repo("gnupg"), key);
    EXPECT_EQ(listing(elsewhere.path()), ". d\n");
  }
  // gpg leaves an agent running for its home; it is ended while that directory still exists.
  shell("GNUPGHOME=" + shellQuote(repo("gnupg")) + " gpgconf --kill gpg-agent");

  // A directory that cannot be entered: one line, and nothing made where the tool started.
  ToolRun missing = runWithArguments({"-C", repo("missing")}, {}, elsewhere.path());
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.messages(), std::vector<std::string>{"Failed to enter the repository directory: chdir " +
                                                         repo("missing") + ": no such file or directory"});
  EXPECT_EQ(listing(elsewhere.path()), ". d\n");
}

TEST_F(CommandLineTest, QuietPrintsOnlyWarningsAndFailures) {
  // This run also publishes the archive that the empty pool replaces further down, which is why
  // MKAPTREPO_ALLOW_EMPTY is set there.
  ToolRun success = runWithArguments({"-q"});
  EXPECT_EQ(success.exitStatus, 0) << success.stderrText;
  EXPECT_EQ(success.stderrText, "");
  EXPECT_EQ(success.stdoutText, "");

  // An empty pool that replaces the archive, as asked, and a cache that
  // cannot be used: the run goes on, and says only those two things.
  shell("rm -r " + shellQuote(repo("pool/main")));
  // HOME and XDG_CACHE_HOME are emptied so that the relative cache name has no absolute directory
  // to be placed under.
  ToolRun warned = runWithArguments({"--quiet"}, {"MKAPTREPO_ALLOW_EMPTY=yes", "MKAPTREPO_CACHE=scan.db", "HOME=",
                                                  "XDG_CACHE_HOME="});
  EXPECT_EQ(warned.exitStatus, 0) << warned.stderrText;
  EXPECT_EQ(warned.messages(), (std::vector<std::string>{
                                   "Scan cache scan.db not used: it is relative, and neither XDG_CACHE_HOME nor HOME "
                                   "is an absolute path",
                                   "pool/ holds no packages; the archive lists none",
                               }));
  EXPECT_EQ(readFile(repo("dists/sid/main/binary-amd64/Packages")), "");

  // A failure is printed as ever.
  writeFile(repo("pool/bad.deb"), "not an archive");
  ToolRun failed = runWithArguments({"-q"});
  EXPECT_EQ(failed.exitStatus, 1);
  // The text after "exit status 2:" is dpkg-deb's own, so this expectation depends on that
  // program's wording as well as the tool's.
  EXPECT_EQ(failed.messages(), std::vector<std::string>{
                                   "Failed to scan .deb files: failed to run dpkg-deb on pool/bad.deb: exit status 2: "
                                   "dpkg-deb: error: unexpected end of file in archive magic version number in "
                                   "/dev/stdin"});
}

TEST_F(CommandLineTest, EmptyPoolIsPublishedWithAWarning) {
  // Nothing published before: nothing to refuse, but the line says so.
  shell("rm -r " + shellQuote(repo("pool/main")));
  // Run without -q, since the "Found 0" progress line is needed to place the warning.
  ToolRun result = run();
  EXPECT_EQ(result.exitStatus, 0) << result.stderrText;
  const std::vector<std::string> messages = result.messages();
  const auto found = std::find(messages.begin(), messages.end(), "Found 0 total .deb packages.");
  ASSERT_NE(found, messages.end()) << result.stderrText;
  // The warning must be the very next message. Both assertions come before the dereference, and
  // the first also before `found + 1`, which is not valid on the end iterator.
  ASSERT_NE(found + 1, messages.end());
  EXPECT_EQ(*(found + 1), "pool/ holds no packages; the archive lists none");
  // A pool with packages says nothing of the kind.
  buildDeb(repo("pool/app.deb"), controlFor("app", "1", "amd64"));
  ToolRun full = run();
  EXPECT_EQ(full.exitStatus, 0) << full.stderrText;
  EXPECT_EQ(full.stderrText.find("holds no packages"), std::string::npos);
}

TEST_F(CommandLineTest, NoRepositoryHereIsRefusedBeforeAnythingIsMade) {
  shell("rm -r " + shellQuote(repo("pool")));
  // Each row changes the tree through a callback, because the loop clears pool first; done while
  // the table is built, the change would be wiped.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string wantLine;
  } cases[] = {
      {"no pool", [] {},
       "No pool/ directory in " + resolved(dir_.path()) +
           ": run mkaptrepo at the top of the repository, or name it with -C DIR"},
      {"pool is a file", [&] { writeFile(repo("pool"), "not a directory"); },
       resolved(dir_.path()) + "/pool is not a directory: run mkaptrepo at the top of the repository, or name it "
                               "with -C DIR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The -f lets the removal pass when pool is already gone, as in the first round.
    shell("rm -rf " + shellQuote(repo("pool")));
    c.arrange();
    // Taken after arrange(), whose own change must not count as the tool's.
    const std::string before = listing(dir_.path());
    ToolRun result = runWithArguments({"-q"}, {recordingPath()});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.messages(), std::vector<std::string>{c.wantLine});
    EXPECT_EQ(listing(dir_.path()), before);
  }
}

TEST_F(CommandLineTest, MissingKeyIsRefusedBeforeTheScan) {
  // Real gpg, with homes that hold no secret key.
  const std::string home = repo("empty-gnupg");
  // Mode 0700, because gpg warns about a home directory that others can enter.
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(repo("user").c_str(), 0700), 0);
  // The recording wrapper is in front, but fake-gpg is left out: the lookup of the key has to be
  // gpg's own.
  const std::string searchPath = "PATH=" + repo("recording") + ":" + std::getenv("PATH");
  const std::string advice = " (choose the signing key with SignWith in mkaptrepo.conf or MKAPTREPO_SIGNING_KEY)";
  // The rows differ in how the home is named in the message: an absolute GNUPGHOME as given, a
  // relative one resolved against the repository, and the default as ~/.gnupg. An empty
  // MKAPTREPO_SIGNING_KEY selects the built-in key.
  struct Case {
    const char* name;
    std::vector<std::string> environment;
    std::string wantLine;
  } cases[] = {
      {"the built-in key, GNUPGHOME set", {searchPath, "GNUPGHOME=" + home, "MKAPTREPO_SIGNING_KEY="},
       "Failed to check the signing key: no secret key 8C41E07B3FA9D6254E1B0C97F36A82D5B40E7C19 in the GnuPG home " +
           home + advice},
      {"a key named, GNUPGHOME relative",
       {searchPath, "GNUPGHOME=empty-gnupg", "MKAPTREPO_SIGNING_KEY=archive@example.org"},
       "Failed to check the signing key: no secret key archive@example.org in the GnuPG home " +
           resolved(dir_.path()) + "/empty-gnupg" + advice},
      // gpg, as the tool, takes an empty GNUPGHOME for none.
      {"the home directory's keyring",
       {searchPath, "HOME=" + repo("user"), "GNUPGHOME=", "MKAPTREPO_SIGNING_KEY=archive@example.org"},
       "Failed to check the signing key: no secret key archive@example.org in the GnuPG home ~/.gnupg" + advice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun result = runWithArguments({"-q"}, c.environment);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.messages(), std::vector<std::string>{c.wantLine});
    // The wrapper creates this file on its first run, so its absence shows that the key was
    // checked before any package was read.
    EXPECT_FALSE(exists(repo("dpkg-deb-runs")));
    EXPECT_FALSE(exists(repo("dists/sid")));
  }
  shell("GNUPGHOME=" + shellQuote(home) + " gpgconf --kill gpg-agent");
  // The last row's home lies under HOME, so its agent has to be ended separately.
  shell("GNUPGHOME=" + shellQuote(repo("user/.gnupg")) + " gpgconf --kill gpg-agent");
}
