// End-to-end: packages made to attack the tool. None may make it publish
// anything of the host, hang, grow without bound, forge a field clients
// trust, or publish what clients reject; each stops the run with a line
// naming the package and the reason, or is indexed soundly.
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "support/repository_fixture.h"

using namespace testing_support;

namespace {

// Searched for in the whole published tree after each row of the first test. It has to stay a
// string that no index or Release would contain by itself, or the check fails without a leak.
const std::string kSecret = "SECRET-KEY-MATERIAL-5d1f";

class HostilePackageTest : public RepositoryTest {
 protected:
  // The key file is laid out like a control stanza, so a run that followed a link to it could
  // parse it as a package. Its name "leaked" also contains the "leak" that the test searches for.
  HostilePackageTest() { writeFile(repo("private/key"), "Package: leaked\nVersion: 1\n" + kSecret + "\n"); }

  // Every byte published under dists/, as one text.
  std::string published() const {
    TempDir scratch;
    // The .gz copies are appended unpacked, because a plain text search would miss a string inside
    // compressed data. With no dists/ at all, xargs -r keeps cat from running and the result is
    // empty text.
    shell("cd " + shellQuote(dir_.path()) + " && find dists -type f -print0 2>/dev/null | sort -z | xargs -0 -r cat > " +
          shellQuote(scratch / "all") + "; for f in $(find dists -name '*.gz' 2>/dev/null); do zcat \"$f\"; done >> " +
          shellQuote(scratch / "all"));
    return readFile(scratch / "all");
  }
};

// A control.tar.gz whose control file unpacks to 1 GiB of zeros, made of
// concatenated gzip members so that it is about 1 MB on disk.
std::string gigabyteControlDeb(const TempDir& scratch) {
  // The tar header declares 1 << 30 bytes. One compressed MiB of zeros repeated 1024 times
  // supplies exactly that, a multiple of 512 that needs no padding, and the last 1024 zeros are
  // the two blocks that end a tar. Python compresses a single MiB, so making the file stays cheap.
  shell("cd " + shellQuote(scratch.path()) + " && python3 -c '\n"
        "import tarfile, gzip\n"
        "info = tarfile.TarInfo(\"./control\"); info.size = 1 << 30\n"
        "mib = gzip.compress(bytes(1 << 20), mtime=0)\n"
        "open(\"control.tar.gz\", \"wb\").write(gzip.compress(info.tobuf(format=tarfile.USTAR_FORMAT), mtime=0)"
        " + mib * 1024 + gzip.compress(bytes(1024), mtime=0))\n'");
  return arArchive({{"debian-binary", "2.0\n"},
                    {"control.tar.gz", readFile(scratch / "control.tar.gz")},
                    {"data.tar", tarArchive({})}});
}

// Fields of a few bytes each: "F0:\nF1:\n...".
std::string manyFields(size_t count) {
  // For 100,000 fields this comes to 788,890 bytes, well under the 4 MiB allowed for a control
  // member, so it is the number of fields that the run refuses and not the size.
  std::string text;
  for (size_t i = 0; i < count; ++i) text += "F" + std::to_string(i) + ":\n";
  return text;
}

}  // namespace

TEST_F(HostilePackageTest, RefusedOrIndexedSoundly) {
  const std::string control = controlFor("x", "1", "amd64");
  const std::string refused = "Failed to scan .deb files: ";
  const std::string done = "--- Repository generation complete! ---";
  TempDir scratch;
  buildDeb(scratch / "real.deb", control);
  const std::string real = readFile(scratch / "real.deb");
  // Returns a closure that writes the package later, when its row runs. The inner lambda copies
  // the members because the parameter is gone by then. Each package goes to pool/x.deb, the path
  // that the expected messages name.
  auto deb = [&](std::vector<TarMember> members) { return [=, this] { writeFile(repo("pool/x.deb"), handMadeDeb(members)); }; };
  struct Case {
    const char* name;
    // Called after pool, dists and fake have been emptied, so anything a row needs in the
    // repository must be created here and not before the loop.
    std::function<void()> arrange;
    int wantStatus;
    std::string wantLast;
  } cases[] = {
      {"control a link to the signing key", deb({{"./control", "", '2', repo("private/key")}}), 1,
       refused + "package control member is not a regular file: pool/x.deb"},
      {"control a link to an endless device", deb({{"./control", "", '2', "/dev/zero"}}), 1,
       refused + "package control member is not a regular file: pool/x.deb"},
      {"control a link to the reader's own output", deb({{"./control", "", '2', "/proc/self/fd/1"}}), 1,
       refused + "package control member is not a regular file: pool/x.deb"},
      {"control a hard link", deb({{"./conffiles", control}, {"./control", "", '1', "./conffiles"}}), 1,
       refused + "package control member is not a regular file: pool/x.deb"},
      {"no control", deb({{"./postinst", control}}), 1, refused + "package has no control member: pool/x.deb"},
      {"two controls", deb({{"./control", control}, {"./control", controlFor("y", "1", "all")}}), 1,
       refused + "package has more than one control member: pool/x.deb"},
      {"member name forging fields",
       deb({{"./control", control}, {"./a\n Package: leak\n Version: 1\n Architecture: all", "x"}}), 1,
       refused + "package control archive is not plain: pool/x.deb: a member name is not plain"},
      {"control of 1 GiB", [&] { writeFile(repo("pool/x.deb"), gigabyteControlDeb(scratch)); }, 1,
       refused + "package control member is larger than 4 MiB: pool/x.deb"},
      {"no Package", deb({{"./control", "Version: 1\nArchitecture: amd64\n"}}), 1,
       refused + "package control file is invalid: pool/x.deb: line 3: missing 'Package' field"},
      {"empty Package", deb({{"./control", "Package: \nVersion: 1\nArchitecture: amd64\n"}}), 1,
       refused + "package control file is invalid: pool/x.deb: line 1: invalid package name in 'Package' field: "
                 "may not be empty string"},
      {"dependency clients cannot parse", deb({{"./control", control + "Depends: a (=1)\n"}}), 1,
       refused + "package control file cannot be indexed as dpkg reads it: pool/x.deb: clients cannot parse its "
                 "'Depends' field"},
      {"a hundred thousand short fields", deb({{"./control", control + manyFields(100'000)}}), 1,
       refused + "package control file cannot be indexed as dpkg reads it: pool/x.deb: line 1001: more than 1000 "
                 "fields"},
      {"a stanza too large for clients",
       deb({{"./control", control + "X-Padding: " + std::string(1100 * 1000, 'p') + "\n"}}), 1,
       refused + "package control file cannot be indexed as dpkg reads it: pool/x.deb: its stanza would be larger "
                 "than clients take"},
      {"a field clients read as the file's size", deb({{"./control", control + "Checksum-FileSize: 7\n"}}), 0, done},
      {"own SHA512", deb({{"./control", control + "SHA512: " + std::string(128, 'f') + "\n"}}), 0, done},
      {"truncated upload", [&] { writeFile(repo("pool/x.deb"), real.substr(0, real.size() - 100)); }, 1,
       refused + "package is truncated: pool/x.deb"},
      {"a FIFO swapped in after dpkg-deb read the package",
       [&] {
         writeFile(repo("pool/x.deb"), real);
         // The wrapper calls dpkg-deb by its full path, since a search of PATH would find the
         // wrapper again. It returns the status saved before the swap, so the tool sees a
         // successful read and meets the FIFO when it next looks at the path. Opening a FIFO for
         // reading normally blocks until a writer comes, so a careless open would hang.
         writeScript(repo("fake/dpkg-deb"), "/usr/bin/dpkg-deb \"$@\"; status=$?\nrm -f pool/x.deb; mkfifo pool/x.deb\n"
                                            "exit $status\n");
       },
       1, refused + "package path is not a regular file: pool/x.deb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing dists makes published() show this row's run alone, and removing fake keeps one
    // row's dpkg-deb wrapper from serving the next.
    shell("rm -rf " + shellQuote(repo("pool")) + " " + shellQuote(repo("dists")) + " " + shellQuote(repo("fake")));
    ::mkdir(repo("pool").c_str(), 0755);
    ::mkdir(repo("fake").c_str(), 0755);
    c.arrange();
    // Taken after arrange(), so that the row's own files do not count as changes made by the run.
    const std::string before = snapshotOutsideDist();
    // The fake directory comes first, so a wrapper there is found before the real dpkg-deb. In
    // rows that leave it empty, the search simply goes on along PATH.
    ToolRun result = run({"PATH=" + repo("fake") + ":" + repo("fake-gpg") + ":" + std::getenv("PATH")});
    EXPECT_EQ(result.exitStatus, c.wantStatus);
    ASSERT_FALSE(result.messages().empty());
    EXPECT_EQ(result.messages().back(), c.wantLast) << result.stderrText.substr(0, 2000);
    // In the FIFO row the wrapper itself replaces pool/x.deb, so the snapshots differ by design.
    // The std::string makes this a comparison of text and not of pointers.
    if (c.name != std::string("a FIFO swapped in after dpkg-deb read the package")) {
      EXPECT_EQ(snapshotOutsideDist(), before);
    }
    const std::string output = published();
    EXPECT_EQ(output.find(kSecret), std::string::npos);
    EXPECT_EQ(output.find("leak"), std::string::npos);
    // Covers the Release as well as the indexes: a package's own SHA512 must be dropped, and a
    // tool that began to publish SHA512 sums of its own would fail here too.
    EXPECT_EQ(output.find("SHA512"), std::string::npos);
    EXPECT_EQ(output.find("Checksum-FileSize"), std::string::npos);
    // The searches above also pass on empty output, so an accepted package has to be shown to be
    // in the index.
    if (c.wantStatus == 0) {
      EXPECT_NE(output.find("Package: x\n"), std::string::npos);
    }
  }
  // Not one of the runs held the 1 GiB, or even the 64 MiB read at most.
  struct rusage children;
  // For children, ru_maxrss is the largest single process waited for so far, not a sum. It
  // therefore also covers the helpers this test process started, such as python3, which must stay
  // under the bound of 204,800 KiB too.
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &children), 0);
  EXPECT_LT(children.ru_maxrss, 200 * 1024) << "peak resident KiB of a run";
}

TEST_F(HostilePackageTest, PackageReplacedDuringTheRunIsDescribedFromOneFile) {
  // The new version is put in place right after dpkg-deb read the old: an
  // upload renamed over it, or the link that names it retargeted (the file
  // read stays as it was; only the path leads elsewhere now).
  struct Row {
    const char* name;
    std::function<void()> arrange;
    // Shell command that the dpkg-deb wrapper runs after the real read; its relative paths start
    // from the directory the tool runs in.
    std::string swap;
  } rows[] = {
      {"renamed into place",
       [&] {
         buildDeb(repo("pool/x.deb"), controlFor("x", "1", "amd64"));
         buildDeb(repo("incoming/x.deb"), controlFor("x", "2", "amd64"));
       },
       "mv " + shellQuote(repo("incoming/x.deb")) + " pool/x.deb"},
      {"a link retargeted",
       [&] {
         // Under names the scan passes over, and the swap still to come.
         buildDeb(repo("pool/store/x-1"), controlFor("x", "1", "amd64"));
         buildDeb(repo("pool/store/x-2"), controlFor("x", "2", "amd64"));
         makeSymlink("store/x-1", repo("pool/x.deb"));
         // Left empty, the directory is just the signal that the swap is still to come. In the
         // other row it also holds the new package, and is empty once that has been moved.
         shell("mkdir " + shellQuote(repo("incoming")));
       },
       "ln -sfn store/x-2 pool/x.deb"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    shell("rm -rf " + shellQuote(repo("pool")) + " " + shellQuote(repo("incoming")) + " " + shellQuote(repo("dists")));
    row.arrange();
    // The swap happens once: rmdir takes the signal away, so a later dpkg-deb call finds no
    // incoming directory and just reads what the path now leads to.
    writeScript(repo("fake/dpkg-deb"), "/usr/bin/dpkg-deb \"$@\"; status=$?\n"
                                       "[ -d " + shellQuote(repo("incoming")) + " ] && " + row.swap + " && rmdir " +
                                           shellQuote(repo("incoming")) + "\nexit $status\n");
    ToolRun result = run({"PATH=" + repo("fake") + ":" + repo("fake-gpg") + ":" + std::getenv("PATH")});
    ASSERT_EQ(result.exitStatus, 0) << result.stderrText;
    const std::string index = readFile(repo("dists/sid/main/binary-amd64/Packages"));
    EXPECT_NE(index.find("Filename: pool/x.deb\n"), std::string::npos) << index;
    // The first read saw version 1, so this holds only if the run notices the change and reads the
    // package again. Together with the checksum below it rules out a mixed entry, such as version
    // 1 with the sum of version 2.
    EXPECT_NE(index.find("Version: 2\n"), std::string::npos) << index;
    // sha256sum follows the link, so it hashes the package the path leads to after the swap. The
    // newline that cut leaves makes the search below match to the end of the line.
    shell("cd " + shellQuote(dir_.path()) + " && sha256sum pool/x.deb | cut -c1-64 > sum");
    EXPECT_NE(index.find("SHA256: " + readFile(repo("sum"))), std::string::npos) << index;
  }
}
