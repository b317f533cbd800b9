// End-to-end: broken packages, odd names and tree shapes, failing programs.
// Each run either ends with status 1 and a line naming the path and the
// cause, or succeeds with a sound archive; pool/ is never changed and
// nothing outside dists/sid is written.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "support/repository_fixture.h"

using namespace testing_support;

namespace {

// Adds only a reader for the index of one architecture; trees, tool runs and snapshots come from
// the shared fixture, with paths built through repo().
class RobustnessTest : public RepositoryTest {
 protected:
  // Reads the tree the last run left under dists/sid, so it means something only after a run that
  // published.
  std::string packagesIndex(const std::string& arch) const {
    return readFile(repo("dists/sid/main/binary-" + arch + "/Packages"));
  }
};

// The text goes through a scratch file rather than the command line because callers pass NUL
// bytes. With -n gzip stores neither name nor time, so the bytes depend on the text alone.
std::string gzipped(const std::string& text) {
  TempDir scratch;
  writeFile(scratch / "in", text);
  shell("gzip -n -c " + shellQuote(scratch / "in") + " > " + shellQuote(scratch / "out"));
  return readFile(scratch / "out");
}

}  // namespace

// Each case puts a broken package between two sound ones whose names sort before and after it, so
// that stopping too early or too late shows in the log.
TEST_F(RobustnessTest, BrokenPackagesStopTheScanAtThatPackage) {
  // Built outside pool/ only to get the bytes of a real package. Cut to 200 bytes, it keeps the
  // 8-byte ar magic, the 60 + 4 bytes of debian-binary and the next 60-byte header, which leaves
  // 68 bytes of the control member.
  buildDeb(repo("good.deb"), controlFor("good", "1", "amd64"));
  const std::string good = readFile(repo("good.deb"));
  ::unlink(repo("good.deb").c_str());
  // dpkg-deb's own reason follows its status; its wording is its own.
  const std::string dpkgDebFailed = "failed to run dpkg-deb on pool/b-broken.deb: exit status 2: dpkg-deb";
  struct Case {
    const char* name;
    std::string content;
    std::string wantCause;  // the start of it, for dpkg-deb's
  } cases[] = {
      {"zero bytes", "", dpkgDebFailed + ": error: unexpected end of file in archive magic version number in /dev/stdin"},
      {"truncated in the control member", good.substr(0, 200), dpkgDebFailed},
      {"not an ar archive", "just some text\n", dpkgDebFailed + ": error: '/dev/stdin' is not a Debian format archive"},
      {"control member not a tar",
       arArchive({{"debian-binary", "2.0\n"}, {"control.tar.gz", gzipped("not a tar archive\n")},
                  {"data.tar.gz", gzipped(std::string(1024, '\0'))}}),
       "package control archive is unreadable: pool/b-broken.deb: Unrecognized archive format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the broken file of the case before would still be there when the new pool is
    // built.
    shell("rm -rf " + shellQuote(repo("pool")));
    buildDeb(repo("pool/a-good.deb"), controlFor("first", "1", "amd64"));
    writeFile(repo("pool/b-broken.deb"), c.content);
    buildDeb(repo("pool/c-never.deb"), controlFor("never", "1", "amd64"));
    // Taken after the pool is laid out and before the run, so a difference can only come from the
    // run.
    const std::string before = snapshotOutsideDist();
    ToolRun result = run();
    EXPECT_EQ(result.exitStatus, 1);
    std::vector<std::string> messages = result.messages();
    // The next check indexes size() - 2, which would wrap round with fewer than two messages, so
    // the test has to stop here.
    ASSERT_GE(messages.size(), 2u);
    // The line announcing the broken package comes right before the fatal one, which ties the
    // failure to that package.
    EXPECT_EQ(messages[messages.size() - 2], "  -> Processing pool/b-broken.deb");
    EXPECT_TRUE(messages.back().starts_with("Failed to scan .deb files: " + c.wantCause)) << messages.back();
    EXPECT_EQ(result.stderrText.find("c-never"), std::string::npos);
    EXPECT_EQ(snapshotOutsideDist(), before);
  }
}

TEST_F(RobustnessTest, OddButValidPackagesAreIndexedWhole) {
  const std::string longLine(200 * 1024, 'w');
  // The loop below adds 28 bytes a pass to these 17 and stops at 17 + 32143 * 28 = 900021 bytes.
  // Each added line starts with a blank, which makes it a continuation of Description and not a
  // new field.
  std::string hugeDescription = "huge control file";
  // Close to the largest stanza clients take.
  while (hugeDescription.size() < 900 * 1000) hugeDescription += "\n line of a long description";
  struct Case {
    const char* name;
    std::string path;     // below pool/
    std::string control;  // DEBIAN/control
    // Must occur in the index as one unbroken piece. It runs up to the Filename line, so a field
    // lost or cut after a long value makes the search fail.
    std::string wantInIndex;
  } cases[] = {
      {"200 KiB description line", "long.deb",
       "Package: long\nVersion: 1\nArchitecture: amd64\nDescription: " + longLine + "\nDepends: libc6\n",
       "Description: " + longLine + "\nDepends: libc6\nFilename: pool/long.deb\n"},
      {"900 kB of control", "huge.deb",
       "Package: huge\nVersion: 1\nArchitecture: amd64\nDescription: " + hugeDescription + "\nHomepage: x\n",
       " line of a long description\nHomepage: x\nFilename: pool/huge.deb\n"},
      {"carriage returns", "crlf.deb", "Package: crlf\r\nVersion: 2\r\nArchitecture: amd64\r\nDescription: x\r\n",
       "Package: crlf\nVersion: 2\nArchitecture: amd64\nDescription: x\nFilename: pool/crlf.deb\n"},
      {"non-UTF-8 value and name", "caf\xE9.deb",
       "Package: latin\nVersion: 1\nArchitecture: amd64\nMaintainer: Ren\xE9 <r@example.org>\nDescription: x\n",
       "Maintainer: Ren\xE9 <r@example.org>\nDescription: x\nFilename: pool/caf\xE9.deb\n"},
      {"blank in the name", "with space.deb", controlFor("spaced", "1", "amd64"), "Filename: pool/with space.deb\n"},
      {"leading dash", "-rf.deb", controlFor("dash", "1", "amd64"), "Filename: pool/-rf.deb\n"},
      {"only the suffix", ".deb", controlFor("bare", "1", "amd64"), "Filename: pool/.deb\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell("rm -rf " + shellQuote(repo("pool")));
    buildDeb(repo("pool/" + c.path), c.control);
    const std::string before = snapshotOutsideDist();
    ToolRun result = run();
    // The log is cut in the failure message, as is the index below, since a case can produce
    // hundreds of kilobytes.
    ASSERT_EQ(result.exitStatus, 0) << result.stderrText.substr(0, 2000);
    const std::string index = packagesIndex("amd64");
    EXPECT_NE(index.find(c.wantInIndex), std::string::npos) << index.substr(0, 500);
    EXPECT_EQ(index.find('\r'), std::string::npos);
    // The first blank line must be the one that ends the file: in an index of 100 bytes it is
    // found at 98. An index with no blank line gives npos and fails too.
    EXPECT_EQ(index.find("\n\n"), index.size() - 2) << "one stanza, no blank line inside it";
    EXPECT_EQ(snapshotOutsideDist(), before);
  }
}

// The link cases need pool/sub/a.deb, which the loop builds before calling arrange: it gives the
// directory link its target and is a sound package that sorts before x.deb.
TEST_F(RobustnessTest, TreeShapes) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int wantStatus;
    std::string wantLast;
  } cases[] = {
      {"dangling link", [&] { makeSymlink("missing.deb", repo("pool/x.deb")); }, 1,
       "Failed to scan .deb files: failed to run dpkg-deb on pool/x.deb: exit status 2: dpkg-deb: error: failed to "
       "read archive 'pool/x.deb': No such file or directory"},
      {"link loop",
       [&] {
         // The two links lead to each other, so neither resolves; the error names x.deb, the first
         // of them by name.
         makeSymlink("y.deb", repo("pool/x.deb"));
         makeSymlink("x.deb", repo("pool/y.deb"));
       },
       1, "Failed to scan .deb files: failed to run dpkg-deb on pool/x.deb: exit status 2: dpkg-deb: error: failed to "
          "read archive 'pool/x.deb': Too many levels of symbolic links"},
      {"link to a directory", [&] { makeSymlink("sub", repo("pool/x.deb")); }, 1,
       "Failed to scan .deb files: package path is not a regular file: pool/x.deb"},
      {"200 directories deep",
       [&] {
         std::string deep = "pool";
         // The path below the repository grows to 4 + 200 * 2 + 9 = 413 characters, the file name
         // included.
         for (int i = 0; i < 200; ++i) deep += "/d";
         buildDeb(repo(deep + "/deep.deb"), controlFor("deep", "1", "amd64"));
       },
       0, "--- Repository generation complete! ---"},
      {"dists/sid is a link to a directory elsewhere",
       [&] {
         writeFile(repo("elsewhere/keep"), "kept");
         ::mkdir(repo("dists").c_str(), 0755);
         // A relative target is resolved from the directory holding the link, so this leads from
         // dists/ to elsewhere/ at the top of the repository.
         makeSymlink("../elsewhere", repo("dists/sid"));
       },
       0, "--- Repository generation complete! ---"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // dists goes as well, so no case starts from a tree an earlier one published.
    shell("rm -rf " + shellQuote(repo("pool")) + " " + shellQuote(repo("dists")));
    buildDeb(repo("pool/sub/a.deb"), controlFor("a", "1", "amd64"));
    c.arrange();
    // Comes after arrange, so what the case itself set up, elsewhere/ included, belongs to the
    // state that must not change.
    const std::string before = snapshotOutsideDist();
    ToolRun result = run();
    EXPECT_EQ(result.exitStatus, c.wantStatus);
    ASSERT_FALSE(result.messages().empty());
    EXPECT_EQ(result.messages().back(), c.wantLast);
    EXPECT_EQ(snapshotOutsideDist(), before);
  }
  // These last checks look at what the final case left, so the case with the linked dists/sid has
  // to stay at the end of the table.
  EXPECT_EQ(readFile(repo("elsewhere/keep")), "kept");
  struct stat sid;
  // lstat does not follow links: stat would report a directory even if dists/sid were still the
  // link. The run must have put a real directory in its place.
  ASSERT_EQ(::lstat(repo("dists/sid").c_str(), &sid), 0);
  EXPECT_TRUE(S_ISDIR(sid.st_mode));
}

// Besides programs that fail, two cases leave a background child holding an inherited output for a
// second after the program has ended; those runs must still succeed.
TEST_F(RobustnessTest, FailingPrograms) {
  buildDeb(repo("pool/a.deb"), controlFor("a", "1", "amd64"));
  const std::string realPath = std::getenv("PATH");
  ::mkdir(repo("cores").c_str(), 0755);
  // One fake at a time in front of the real programs.
  struct Case {
    const char* name;
    // The file name the fake gets, so only this program is shadowed and the others are still found
    // further along PATH.
    const char* program;
    std::string script;  // empty: a file that is not a program
    int wantStatus;
    std::string wantStart;  // the start of the last fatal message, after the date
  } cases[] = {
      {"dpkg-deb killed, core dumped", "dpkg-deb",
       "ulimit -c unlimited 2>/dev/null; cd " + shellQuote(repo("cores")) + " && kill -SEGV $$\n", 1,
       "Failed to scan .deb files: failed to run dpkg-deb on pool/a.deb: signal: segmentation fault"},
      {"dpkg-deb with a missing interpreter", "dpkg-deb", "#!/nonexistent/interpreter\n", 1,
       "Failed to scan .deb files: failed to run dpkg-deb on pool/a.deb: fork/exec " + repo("fake/dpkg-deb") +
           ": no such file or directory"},
      {"dpkg-deb not a program", "dpkg-deb", "", 1,
       "Failed to scan .deb files: failed to run dpkg-deb on pool/a.deb: fork/exec " + repo("fake/dpkg-deb") +
           ": exec format error"},
      {"dpkg-deb leaves a child holding its output", "dpkg-deb",
       "(sleep 1; echo ' Homepage: late') &\nexec /usr/bin/dpkg-deb \"$@\"\n", 0, "--- Repository generation complete! ---"},
      // The drain is proven in the process unit; this is its one run through the whole tool.
      {"bzip2 megabytes on standard error", "bzip2",
       "head -c 4000000 /dev/zero | tr '\\0' e >&2; exit 1\n", 1,
       "Failed to bzip2 Packages file for amd64: command '" + repo("fake/bzip2") +
           " -c dists/sid/main/binary-amd64/Packages' failed: exit status 1"},
      {"bzip2 leaves a child holding its error pipe", "bzip2",
       "(sleep 1; echo late >&2) &\nexec /usr/bin/bzip2 \"$@\"\n", 0, "--- Repository generation complete! ---"},
      {"gpg killed", "gpg", "case \" $* \" in *' --clearsign '*) kill -KILL $$;; esac\nexec " +
           shellQuote(repo("fake-gpg/gpg")) + " \"$@\"\n", 1,
       "Failed to generate or sign Release file: failed to create InRelease: command '" + repo("fake/gpg") +
           " --batch --pinentry-mode error --status-fd 1 --default-key 8C41E07B3FA9D6254E1B0C97F36A82D5B40E7C19"
           " --clearsign -o "
           "dists/sid/InRelease "
           "dists/sid/Release' failed: signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No published tree whose index copies could be taken over.
    shell("rm -rf " + shellQuote(repo("fake")) + " " + shellQuote(repo("dists")));
    const std::string fake = repo(std::string("fake/") + c.program);
    if (c.script.empty()) {
      // The literal is split after \x7F because E is a hex digit and would be read as part of the
      // escape. The file starts like an ELF binary but ends after 16 bytes, and it is executable,
      // so it is the exec itself that fails.
      writeFile(fake, std::string("\x7F" "ELF\x02\x01\x01 not really", 16), 0755);
    } else if (c.script.starts_with("#!")) {
      // Written unchanged, since its own interpreter line is what the case tests.
      writeFile(fake, c.script, 0755);
    } else {
      writeScript(fake, c.script);
    }
    ToolRun result = run({"PATH=" + repo("fake") + ":" + repo("fake-gpg") + ":" + realPath,
                          "MKAPTREPO_SIGNING_KEY="});
    EXPECT_EQ(result.exitStatus, c.wantStatus) << result.stderrText.substr(0, 2000);
    // The leading blank is the one between the date and the message, so the expected text must
    // begin a word and not continue one.
    const std::string marker = " " + c.wantStart;
    EXPECT_NE(result.stderrText.find(marker), std::string::npos) << result.stderrText.substr(0, 2000);
    // Whether a core file lands here depends on the system's limits and core pattern, so the
    // suffix is checked only when there is one. The file is then removed, or the later cases would
    // be held to the same suffix.
    if (exists(repo("cores/core"))) {
      // The system wrote a core image; the cause says so.
      EXPECT_NE(result.stderrText.find(marker + " (core dumped)\n"), std::string::npos) << result.stderrText;
      ::unlink(repo("cores/core").c_str());
    }
  }
}
