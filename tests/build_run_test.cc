// End-to-end: the built tool in a throwaway repository with real packages.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/repository_fixture.h"

using namespace testing_support;

namespace {

using BuildRunTest = RepositoryTest;

}  // namespace

namespace {

// The Package names of an index, in order.
std::vector<std::string> packagesIn(const std::string& index) {
  // Finds each field by its tag and takes the rest of that line as the name. Names come back in
  // file order with duplicates kept, so a caller can compare both order and count; an empty index
  // gives an empty vector.
  std::vector<std::string> names;
  size_t at = 0;
  while ((at = index.find("Package: ", at)) != std::string::npos) {
    // The tag counts only at the start of the text or just after a line break, so "Package: "
    // inside a description line is not taken for a stanza.
    if (at == 0 || index[at - 1] == '\n') {
      // If the last line has no line break, end is npos and the length below is merely very large;
      // substr cuts it at the end of the text.
      size_t end = index.find('\n', at);
      names.push_back(index.substr(at + 9, end - at - 9));
    }
    // Steps over the nine characters of the tag. Without this, find would return the same position
    // forever.
    at += 9;
  }
  return names;
}

}  // namespace

// Six packages cover the ways a package can relate to an index: of a listed architecture, of
// "all", and of an architecture that has no index. The pool directories are numbered so that path
// order is known and the Processing lines can be compared exactly.
TEST_F(BuildRunTest, BuildsIndexesForEveryArchitecture) {
  buildDeb(repo("pool/1/alpha.deb"), controlFor("alpha", "1", "amd64"));
  buildDeb(repo("pool/2/beta.deb"), controlFor("beta", "1", "all"));
  buildDeb(repo("pool/3/gamma.deb"), controlFor("gamma", "1", "arm64"));
  // Field names in any letter case, as the installer reads them.
  buildDeb(repo("pool/4/delta.deb"), "package: delta\nVERSION: 1\narchitecture: amd64\nMaintainer: Test "
                                     "<test@example.org>\nDescription: d\n");
  buildDeb(repo("pool/5/epsilon.deb"), controlFor("epsilon", "1", "all"));
  buildDeb(repo("pool/6/zeta.deb"), controlFor("zeta", "1", "i386"));
  // Two files that mark what a run may remove: the one under dists/sid must be gone afterwards,
  // the one of the neighbouring distribution must survive unchanged.
  writeFile(repo("dists/sid/stale"), "from an earlier run");
  writeFile(repo("dists/stable/Release"), "another distribution");

  ToolRun result = run();
  ASSERT_EQ(result.exitStatus, 0) << result.stderrText;
  EXPECT_EQ(result.stdoutText, "");
  std::vector<std::string> want = {
      "--- Starting Debian repository generation in C++ ---",
      "Cleaning up old dists directory: dists/sid",
      "Creating new directory structure...",
      "Scanning for .deb files in pool/ \xE0\xAA\x9C\xE0\xAB\x81",
  };
  // The Processing lines are wanted in path order, and zeta has one too: its architecture is known
  // only once the package has been read.
  for (const char* name : {"1/alpha", "2/beta", "3/gamma", "4/delta", "5/epsilon", "6/zeta"}) {
    want.push_back(std::string("  -> Processing pool/") + name + ".deb");
  }
  // Counted, listed nowhere, and said so.
  want.insert(want.end(), {"Found 6 total .deb packages.",
                           "Left out 1 package of architectures not in Architectures: i386 (1)",
                           "Generating Packages files..."});
  std::vector<std::string> messages = result.messages();
  // An ASSERT, since the next line builds a range of want.size() elements from messages; with
  // fewer messages it would run past the end.
  ASSERT_GE(messages.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + static_cast<long>(want.size())), want);
  EXPECT_EQ(messages.back(), "--- Repository generation complete! ---");

  EXPECT_FALSE(exists(repo("dists/sid/stale")));
  EXPECT_EQ(readFile(repo("dists/stable/Release")), "another distribution");
  using Names = std::vector<std::string>;
  // A package's own architecture comes first, then those of "all", each group in path order. For
  // amd64 that puts delta (4) before beta (2). riscv64 has no package of its own and still lists
  // the "all" ones; zeta is in none.
  const std::pair<const char*, Names> indexes[] = {
      {"amd64", {"alpha", "delta", "beta", "epsilon"}},
      {"riscv64", {"beta", "epsilon"}},
      {"arm64", {"gamma", "beta", "epsilon"}},
      {"all", {"beta", "epsilon"}},
  };
  for (const auto& [arch, names] : indexes) {
    SCOPED_TRACE(arch);
    const std::string binPath = repo(std::string("dists/sid/main/binary-") + arch);
    const std::string packages = readFile(binPath + "/Packages");
    EXPECT_EQ(packagesIn(packages), names);
    // The length 10 is given because the literal holds zero bytes; without it the string would end
    // after three. The header is fixed, so nothing in it, such as a time, can differ between two
    // runs and upset the byte comparison at the end of the test.
    EXPECT_EQ(readFile(binPath + "/Packages.gz").substr(0, 10),
              std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\xFF", 10));
    // The status of a pipeline is that of its last command, here cmp, which with -s prints nothing
    // and tells a difference by its status alone.
    shell("gzip -dc " + shellQuote(binPath + "/Packages.gz") + " | cmp -s - " + shellQuote(binPath + "/Packages"));
    shell("bzip2 -dc " + shellQuote(binPath + "/Packages.bz2") + " | cmp -s - " + shellQuote(binPath + "/Packages"));
  }

  // A stanza as a client reads it: the package's fields in its own order, then
  // the computed ones, each once.
  const std::string amd64 = readFile(repo("dists/sid/main/binary-amd64/Packages"));
  // The + 2 keeps the blank line that ends the stanza. Were there none, npos + 2 would wrap to 1
  // and leave a single character, which the starts_with below rejects.
  const std::string alphaStanza = amd64.substr(0, amd64.find("\n\n") + 2);
  struct stat alpha;
  // The wanted Size comes from the file system rather than from a constant, as the size of a built
  // package may change with the dpkg-deb that builds it.
  ASSERT_EQ(::stat(repo("pool/1/alpha.deb").c_str(), &alpha), 0);
  EXPECT_TRUE(alphaStanza.starts_with(
      "Package: alpha\nVersion: 1\nArchitecture: amd64\nMaintainer: Test <test@example.org>\n"
      "Description: test package alpha\nFilename: pool/1/alpha.deb\nSize: " + std::to_string(alpha.st_size) +
      "\nMD5sum: "))
      << alphaStanza;
  // The search heeds letter case, so the "Size: " field wanted above does not match it.
  EXPECT_EQ(alphaStanza.find("size "), std::string::npos);

  // The same input gives the same indexes, byte for byte.
  const std::string firstGz = readFile(repo("dists/sid/main/binary-amd64/Packages.gz"));
  ASSERT_EQ(run().exitStatus, 0);
  EXPECT_EQ(readFile(repo("dists/sid/main/binary-amd64/Packages")), amd64);
  EXPECT_EQ(readFile(repo("dists/sid/main/binary-amd64/Packages.gz")), firstGz);
}

// Covers a space, a tab and a mix of both before the colon. The Architecture field is one of them
// on purpose: the package can only be found in the amd64 index if that field was understood.
TEST_F(BuildRunTest, BlanksBeforeAColonAreSkippedAsTheInstallerSkipsThem) {
  buildDeb(repo("pool/spaced.deb"), "Package: spaced\nVersion : 1.0\nArchitecture\t: amd64\n"
                                    "Maintainer \t : Test <test@example.org>\nDescription: d\n");
  // What the installer reads there, as the oracle.
  EXPECT_EQ(shellOutput("dpkg-deb -f " + shellQuote(repo("pool/spaced.deb")) + " Version Architecture"),
            "Version: 1.0\nArchitecture: amd64\n");
  ToolRun result = run();
  ASSERT_EQ(result.exitStatus, 0) << result.stderrText;
  // The index must carry the field names without the blanks, in the package's own order, with the
  // computed fields following directly.
  EXPECT_TRUE(readFile(repo("dists/sid/main/binary-amd64/Packages"))
                  .starts_with("Package: spaced\nVersion: 1.0\nArchitecture: amd64\n"
                               "Maintainer: Test <test@example.org>\nDescription: d\nFilename: pool/spaced.deb\n"));
}

// The pool directory is made by hand because no package is built here to create it. An empty pool
// is a valid repository, while a missing one stops the run, as the first row of FatalStops shows.
TEST_F(BuildRunTest, EmptyPoolGivesEmptyIndexes) {
  ::mkdir(repo("pool").c_str(), 0755);
  ToolRun result = run();
  ASSERT_EQ(result.exitStatus, 0) << result.stderrText;
  EXPECT_NE(result.stderrText.find("Found 0 total .deb packages.\n"), std::string::npos);
  for (const char* arch : {"amd64", "riscv64", "arm64", "all"}) {
    const std::string binPath = repo(std::string("dists/sid/main/binary-") + arch);
    EXPECT_EQ(readFile(binPath + "/Packages"), "");
    // Compressing nothing still gives a file with a header, so these two are checked for presence
    // and not for emptiness.
    EXPECT_TRUE(exists(binPath + "/Packages.gz"));
    EXPECT_TRUE(exists(binPath + "/Packages.bz2"));
  }
}

// Two runs, each with a search path that leaves out the system directories: in the first no bzip2
// can be found at all, in the second one is found that fails for riscv64 alone.
TEST_F(BuildRunTest, CompressorFailures) {
  buildDeb(repo("pool/a.deb"), controlFor("a", "1", "amd64"));
  // A search path of fakes alone: dpkg-deb, and a bzip2 that fails on one index.
  writeFile(repo("control.tar"), tarArchive({{"./control", "Package: a\nVersion: 1\nArchitecture: amd64\n"}}));
  // Prints the prepared control archive whatever its arguments are. cat is named by its full path,
  // as the search path of these runs would not find it.
  const std::string fakeDpkgDeb = "exec /bin/cat " + shellQuote(repo("control.tar")) + "\n";
  writeScript(repo("only-dpkg/dpkg-deb"), fakeDpkgDeb);
  writeScript(repo("fake/dpkg-deb"), fakeDpkgDeb);
  // The tool calls bzip2 as "-c <path>", so $2 is the path of the index. Only a path with riscv64
  // in it exits with 3; amd64 goes through to the real bzip2, which is why the error names the
  // riscv64 index.
  writeScript(repo("fake/bzip2"),
              "case \"$2\" in *riscv64*) echo 'bzip2: first complaint' >&2; echo 'second line' >&2; exit 3;; esac\n"
              "exec /usr/bin/bzip2 \"$@\"\n");

  // The fake gpg too: the signing key is looked up before the scan.
  ToolRun missing = run({"PATH=" + repo("only-dpkg") + ":" + repo("fake-gpg")});
  EXPECT_EQ(missing.exitStatus, 1);
  // The command shows the bare name bzip2, as the search gave no path to put there; the run below,
  // which does find a program, shows its full path.
  const std::string missingTail =
      " Failed to bzip2 Packages file for amd64: command 'bzip2 -c dists/sid/main/binary-amd64/Packages' "
      "failed: exec: \"bzip2\": executable file not found in $PATH\n";
  EXPECT_TRUE(missing.stderrText.ends_with(missingTail)) << missing.stderrText;

  ToolRun failing = run({"PATH=" + repo("fake") + ":" + repo("fake-gpg")});
  EXPECT_EQ(failing.exitStatus, 1);
  // The captured standard error spans lines; only the first carries the time.
  const std::string tail = " Failed to bzip2 Packages file for riscv64: command '" + repo("fake/bzip2") +
                           " -c dists/sid/main/binary-riscv64/Packages' failed: exit status 3\n"
                           "Stderr: bzip2: first complaint\nsecond line\n";
  // Guards the subtraction on the next line: with a shorter text the unsigned difference would
  // wrap and substr would throw instead of reporting a mismatch.
  ASSERT_GE(failing.stderrText.size(), tail.size());
  EXPECT_EQ(failing.stderrText.substr(failing.stderrText.size() - tail.size()), tail);
  // Nothing was ever published, and the unfinished tree is gone.
  EXPECT_EQ(shellOutput("ls -A " + shellQuote(repo("dists"))), "");
}

// Every row sets up a pool, runs the tool and compares the last message, along with whether a
// Processing line came just before it. That tells a failure at a given package from one found
// earlier.
TEST_F(BuildRunTest, FatalStops) {
  writeScript(repo("fake-exit/dpkg-deb"), "echo 'dpkg-deb: error: not a debian format archive' >&2; exit 2\n");
  // The shell kills itself, so the tool sees a child ended by a signal and not one that exited
  // with a status.
  writeScript(repo("fake-signal/dpkg-deb"), "kill -SEGV $$\n");
  // The repository as the refusal names it; the fake gpg, since the signing
  // key is looked up before the scan.
  std::string realTop = shellOutput("cd " + shellQuote(dir_.path()) + " && pwd -P");
  // Drops the line break that pwd prints. The -P above resolves symbolic links, so the expected
  // path also holds when the temporary directory is reached through one.
  realTop.pop_back();
  // In the rows below / binds tighter than +, so the directory and "fake-exit:" are joined first,
  // and the colon in that name separates it from this entry.
  const std::string fakeGpg = repo("fake-gpg");
  // Each row makes its whole pool, from none.
  const auto badDeb = [&] { writeFile(repo("pool/bad.deb"), "not an archive"); };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> environment;
    std::string wantLast;
    bool wantsProcessingLine;
  } cases[] = {
      {"missing pool", [] {}, {}, "No pool/ directory in " + realTop + ": run mkaptrepo at the top of the "
                                  "repository, or name it with -C DIR", false},
      {"dpkg-deb exits",
       badDeb,
       {"PATH=" + dir_ / "fake-exit:" + fakeGpg},
       "Failed to scan .deb files: failed to run dpkg-deb on pool/bad.deb: exit status 2: dpkg-deb: error: not a "
       "debian format archive",
       true},
      {"dpkg-deb killed",
       badDeb,
       {"PATH=" + dir_ / "fake-signal:" + fakeGpg},
       "Failed to scan .deb files: failed to run dpkg-deb on pool/bad.deb: signal: segmentation fault",
       true},
      {"dpkg-deb missing",
       badDeb,
       {"PATH=" + dir_ / "nowhere:" + fakeGpg},
       "Failed to scan .deb files: failed to run dpkg-deb on pool/bad.deb: exec: \"dpkg-deb\": executable "
       "file not found in $PATH",
       true},
      {"real dpkg-deb on a broken package",
       badDeb,
       {},
       "Failed to scan .deb files: failed to run dpkg-deb on pool/bad.deb: exit status 2: dpkg-deb: error: "
       "unexpected end of file in archive magic version number in /dev/stdin",
       true},
      {"line break in a name",
       [&] { writeFile(repo("pool/x\ny.deb"), "x"); },
       {},
       "Failed to scan .deb files: package path contains a line break: pool/x\\ny.deb",
       false},
      // The one end-to-end run of the scan's refusal of a FIFO: it comes
      // after the Processing line, unlike the line-break check.
      {"fifo",
       [&] {
         // mkfifo creates only the last part of a path, so the directory must be there first. A
         // failed ASSERT leaves just this lambda; the row would still go on to run the tool.
         ASSERT_EQ(::mkdir(repo("pool").c_str(), 0755), 0);
         // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so
         // the refusal has to come without such an open.
         ASSERT_EQ(::mkfifo(repo("pool/pipe.deb").c_str(), 0644), 0);
       },
       {},
       "Failed to scan .deb files: package path is not a regular file: pool/pipe.deb",
       true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the row before left, as its bad package would otherwise stop this run too. For
    // the first row this is the whole arrangement: no pool.
    shell("rm -rf " + shellQuote(repo("pool")));
    c.arrange();
    ToolRun result = run(c.environment);
    EXPECT_EQ(result.exitStatus, 1);
    std::vector<std::string> messages = result.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), c.wantLast);
    // The size test comes first because size() - 2 would wrap around with fewer than two messages.
    bool processed = messages.size() >= 2 && messages[messages.size() - 2].starts_with("  -> Processing");
    EXPECT_EQ(processed, c.wantsProcessingLine);
    EXPECT_EQ(result.stderrText.find("complete!"), std::string::npos);
  }
}

// A plain file takes the place of dists, so the directories below it cannot be made. The pool
// exists, since its absence would stop the run with another message.
TEST_F(BuildRunTest, DirectoryCreationFailureNamesTheIndexDirectory) {
  ASSERT_EQ(::mkdir(repo("pool").c_str(), 0755), 0);
  writeFile(repo("dists"), "a file where a directory belongs");
  ToolRun result = run();
  EXPECT_EQ(result.exitStatus, 1);
  // The message gives the whole directory wanted and then the part of the path that failed, here
  // its first component.
  EXPECT_EQ(result.messages().back(),
            "Failed to create directory dists/sid/main/binary-amd64: mkdir dists: not a directory");
}

TEST_F(BuildRunTest, OneCoreRunsOneChildAtATime) {
  for (const char* name : {"a", "b", "c", "d"}) buildDeb(repo(std::string("pool/") + name + ".deb"), controlFor(name, "1", "amd64"));
  // Each call leaves a file named by its process id in running/, notes how many are there, and
  // stays 0.1 s so that an overlapping call would count 2. It removes its file before the exec,
  // since nothing after an exec is run; the real dpkg-deb's own time is therefore not counted.
  writeScript(repo("counting/dpkg-deb"),
              "mkdir -p running && touch running/$$\n"
              "ls running | wc -l >> counts\n"
              "sleep 0.1\n"
              "rm -f running/$$\n"
              "exec /usr/bin/dpkg-deb \"$@\"\n");
  const std::string path = "PATH=" + repo("counting") + ":" + repo("fake-gpg") + ":" + std::getenv("PATH");
  // The CPU affinity set by taskset is kept across exec and inherited by children, so the tool
  // itself starts with one usable core.
  writeScript(repo("on-one-core"), "exec taskset -c 0 " + shellQuote(MKAPTREPO_BINARY) + "\n");
  ToolRun result = runTool(repo("on-one-core"), dir_.path(), {path});
  ASSERT_EQ(result.exitStatus, 0) << result.stderrText;
  // Four lines for four packages, each counting only the caller itself. Two children at once would
  // have put a 2 in the file.
  EXPECT_EQ(readFile(repo("counts")), "1\n1\n1\n1\n");
}

// A relative search path entry (an empty one is ".") names a directory of the
// repository for the whole run, though the run works inside the staging
// directory from the indexes on: bzip2 and gpg are looked for where dpkg-deb
// is, and a program found through such an entry is refused alike, never run.
TEST_F(BuildRunTest, RelativeSearchPathEntriesMeanTheRepositoryForEveryProgram) {
  buildDeb(repo("pool/a.deb"), controlFor("a", "1", "amd64"));
  const std::string key = "8C41E07B3FA9D6254E1B0C97F36A82D5B40E7C19";
  // Begins with the closing quote of the program name, so it can be appended straight to text such
  // as exec: "bzip2.
  const std::string refusal = "\": cannot run executable found relative to current directory";
  struct Program {
    const char* name;
    std::string real;       // what the fake in the repository would run, were it run
    std::string wantTail;   // the end of standard error
  } programs[] = {
      {"dpkg-deb", "/usr/bin/dpkg-deb",
       " Failed to scan .deb files: failed to run dpkg-deb on pool/a.deb: exec: \"dpkg-deb" + refusal + "\n"},
      {"bzip2", "/usr/bin/bzip2",
       " Failed to bzip2 Packages file for amd64: command 'bzip2 -c dists/sid/main/binary-amd64/Packages' failed: "
       "exec: \"bzip2" + refusal + "\n"},
      {"gpg", repo("fake-gpg/gpg"),
       " Failed to check the signing key: failed to look up signing key " + key +
           ": command 'gpg --batch --status-fd 1 --with-colons --list-secret-keys -- " + key +
           "' failed: exec: \"gpg" + refusal + "\n"},
  };
  // Each entry before /usr/bin, and the directory of the repository it names.
  // The fake gpg before /usr/bin, after the entries tried: the signing key
  // is looked up before the scan.
  const std::string fakeGpg = ":" + repo("fake-gpg");
  // fakeGpg starts with a colon, so the second path has an empty first entry and the fourth, after
  // "/nonexistent:", has an empty one in the middle as "::". Both mean the current directory, as
  // "." does in the first; the third names bin/, where its fakes are put.
  const std::pair<std::string, const char*> searchPaths[] = {{"." + fakeGpg + ":/usr/bin", ""},
                                                             {fakeGpg + ":/usr/bin", ""},
                                                             {"bin" + fakeGpg + ":/usr/bin", "bin/"},
                                                             {"/nonexistent:" + fakeGpg + ":/usr/bin", ""}};
  for (const auto& [searchPath, where] : searchPaths) {
    for (const Program& program : programs) {
      SCOPED_TRACE(searchPath + ", " + program.name);
      shell("rm -rf " + shellQuote(repo("dists")) + " " + shellQuote(repo("dpkg-deb")) + " " +
            shellQuote(repo("bzip2")) + " " + shellQuote(repo("gpg")) + " " + shellQuote(repo("bin")));
      // The program would do its work if it were run, so a run that wrongly used it would get past
      // this step and not end with the wanted refusal. The removal above leaves just one program
      // in the repository at a time; a leftover one used earlier would be refused first.
      writeScript(repo(std::string(where) + program.name), "exec " + shellQuote(program.real) + " \"$@\"\n");
      ToolRun result = run({"PATH=" + searchPath, "GNUPGHOME=" + repo("no-gnupg")});
      EXPECT_EQ(result.exitStatus, 1);
      EXPECT_TRUE(result.stderrText.ends_with(program.wantTail)) << result.stderrText;
      EXPECT_FALSE(exists(repo("dists/sid")));
    }
  }
  // With nothing but an empty entry, bzip2 in the repository is refused as
  // well, not reported missing (the empty pool needs no dpkg-deb).
  shell("rm -rf " + shellQuote(repo("pool")) + " " + shellQuote(repo("dists")) + " " + shellQuote(repo("gpg")) +
        " && mkdir " + shellQuote(repo("pool")));
  // The gpg left by the last round of the loop was removed above, because the empty entry comes
  // before the fake gpg directory and the key lookup would have been refused before bzip2 was
  // reached.
  writeScript(repo("bzip2"), "exec /usr/bin/bzip2 \"$@\"\n");
  ToolRun onlyEmpty = run({"PATH=" + fakeGpg});
  EXPECT_EQ(onlyEmpty.exitStatus, 1);
  EXPECT_TRUE(onlyEmpty.stderrText.ends_with(programs[1].wantTail)) << onlyEmpty.stderrText;
}

// One Package, Version and Architecture must name one content: apt would take
// either file as that version. Byte-identical copies are one package.
TEST_F(BuildRunTest, OneIdentityWithTwoContentsStopsTheRun) {
  // sha256sum prints the digest, then the file name. cut keeps the 64 hexadecimal digits and tr
  // removes the line break, so the result can be put in the middle of a message.
  const auto sha256Of = [&](const std::string& relative) {
    return shellOutput("sha256sum " + shellQuote(repo(relative)) + " | cut -c1-64 | tr -d '\\n'");
  };
  // The digests are not known until the packages are built, so wantLast holds the placeholders A
  // and B, which the loop replaces with those of the files in pool/a and pool/b.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string wantLast;  // "" for a run that succeeds
  } cases[] = {
      {"two contents",
       [&] {
         buildDeb(repo("pool/a/x_1_amd64.deb"), controlFor("x", "1", "amd64"));
         buildDeb(repo("pool/b/x_1_amd64.deb"), controlFor("x", "1", "amd64"));
         // Comes after the clashing pair in path order. The run must stop at the second of the
         // pair, so no Processing line for this one may appear.
         buildDeb(repo("pool/c/y_1_amd64.deb"), controlFor("y", "1", "amd64"));
       },
       "Failed to scan .deb files: packages pool/a/x_1_amd64.deb and pool/b/x_1_amd64.deb are both x 1 amd64 but "
       "differ: SHA256 A and B"},
      {"field and package names in another letter case",
       [&] {
         buildDeb(repo("pool/a/x_1_amd64.deb"), controlFor("x", "1", "amd64"));
         // Made by hand to get lower-case field names and the package name X. The clash must be
         // found all the same, and the message uses the spelling of the first package, x.
         writeFile(repo("pool/b/x_1_amd64.deb"),
                   handMadeDeb({{"./control", "package: X\nversion: 1\narchitecture: amd64\nDescription: d\n"}}));
       },
       "Failed to scan .deb files: packages pool/a/x_1_amd64.deb and pool/b/x_1_amd64.deb are both x 1 amd64 but "
       "differ: SHA256 A and B"},
      {"byte-identical copies",
       [&] {
         // The second file is copied and not built again, which makes the bytes surely equal.
         buildDeb(repo("pool/a/x_1_amd64.deb"), controlFor("x", "1", "amd64"));
         shell("mkdir -p " + shellQuote(repo("pool/b")) + " && cp " + shellQuote(repo("pool/a/x_1_amd64.deb")) + " " +
               shellQuote(repo("pool/b/x_1_amd64.deb")));
       },
       ""},
      {"versions that differ in letter case, architectures that differ",
       [&] {
         // 1a and 1A are two versions, although package names are compared without regard to case.
         // The third file repeats the name and version of the first for another architecture and
         // is no clash either.
         buildDeb(repo("pool/a/x_1_amd64.deb"), controlFor("x", "1a", "amd64"));
         buildDeb(repo("pool/b/x_1_amd64.deb"), controlFor("x", "1A", "amd64"));
         buildDeb(repo("pool/c/x_1_arm64.deb"), controlFor("x", "1a", "arm64"));
       },
       ""},
  };
  for (const Case& c : cases) {
    // Each case runs with and without the cache, as the identity check must come out the same when
    // the control text was not read from the package in that run. Removing scan.db below makes
    // every round start with no cache.
    for (const bool cached : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (cached ? ", served from the scan cache" : ""));
      shell("rm -rf " + shellQuote(repo("pool")) + " " + shellQuote(repo("dists")) + " " +
            shellQuote(repo("scan.db")));
      c.arrange();
      std::vector<std::string> environment;
      if (cached) {
        // dpkg-deb notes each call; a first run fills the cache, and the
        // second takes every control text from it.
        writeScript(repo("noting/dpkg-deb"), "echo >> " + shellQuote(repo("dpkg-deb-calls")) +
                                                 "\nexec /usr/bin/dpkg-deb \"$@\"\n");
        environment = {"MKAPTREPO_CACHE=" + repo("scan.db"),
                       "PATH=" + repo("noting") + ":" + repo("fake-gpg") + ":" + std::getenv("PATH")};
        // The result is dropped because this run fails as well in the rows that want a failure.
        // What it read must be in the cache even so, or the next run would call dpkg-deb again.
        static_cast<void>(run(environment));
        ::unlink(repo("dpkg-deb-calls").c_str());
      }
      ToolRun result = run(environment);
      if (cached) {
        // The record of the first run's calls was deleted, so a file here could come only from a
        // dpkg-deb started by the second run.
        EXPECT_FALSE(exists(repo("dpkg-deb-calls")));
      }
      if (c.wantLast.empty()) {
        ASSERT_EQ(result.exitStatus, 0) << result.stderrText;
        const std::string amd64 = readFile(repo("dists/sid/main/binary-amd64/Packages"));
        // Identical copies are accepted but not merged: each keeps a stanza with its own Filename.
        EXPECT_NE(amd64.find("Filename: pool/a/x_1_amd64.deb\n"), std::string::npos);
        EXPECT_NE(amd64.find("Filename: pool/b/x_1_amd64.deb\n"), std::string::npos);
        continue;
      }
      EXPECT_EQ(result.exitStatus, 1);
      std::string want = c.wantLast;
      // The 8 is the length of "SHA256 A". The search cannot miss, as the rows with an empty
      // wantLast have already left through the continue.
      want.replace(want.find("SHA256 A"), 8, "SHA256 " + sha256Of("pool/a/x_1_amd64.deb"));
      // Searches from the end, where the placeholder stands, and replaces its two characters, the
      // blank included. The digest put in before is in lower case and cannot be mistaken for it.
      want.replace(want.rfind(" B"), 2, " " + sha256Of("pool/b/x_1_amd64.deb"));
      const std::vector<std::string> messages = result.messages();
      ASSERT_GE(messages.size(), 2u);
      EXPECT_EQ(messages.back(), want);
      // The clash is reported at the second package of the pair, the first point at which both
      // contents are known.
      EXPECT_EQ(messages[messages.size() - 2], "  -> Processing pool/b/x_1_amd64.deb");
      EXPECT_FALSE(exists(repo("dists/sid")));
    }
  }
}
