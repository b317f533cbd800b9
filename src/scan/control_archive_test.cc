/*
 * Builds tar archives byte by byte, wraps them in packages and checks that readControlText either
 * refuses a package or returns the same text that dpkg-deb extracts from it. rawTar and pax make
 * the control archive, packageOf places it in a package, and expectRefusedOrInstalledAlike writes
 * that to disk and runs both readers on it, so these tests need a real dpkg-deb. Another test
 * feeds PlainTar directly and pins the wording of its refusals. The last puts a scripted dpkg-deb
 * first on PATH and pins how its failure is reported.
 */
#include "scan/control_archive.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "scan/plain_tar.h"
#include "support/test_support.h"

using testing_support::arArchive;
using testing_support::readFile;
using testing_support::shell;
using testing_support::shellQuote;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Magic and version together fill 8 bytes of the header. The explicit length keeps the closing
// NUL, at which a string made from the pointer alone would stop.
const std::string kGnuMagic("ustar  \0", 8);
// The literal is split because "\000" would be read as one octal escape: the two version digits
// would be lost and the length of 8 would run past the literal.
const std::string kUstarMagic("ustar\0" "00", 8);
const std::string kNoMagic(8, '\0');

// The two texts differ in their version and in Essential, so a reader that picks the other member
// returns text that does not compare equal.
const std::string kIndexed = "Package: victim\nVersion: 1.0\nArchitecture: all\n";
const std::string kInstalled = "Package: victim\nVersion: 6.6.6\nEssential: yes\nArchitecture: all\n";

// One tar header and its data, with every field a writer could set oddly.
struct RawMember {
  // Cut to the 100 bytes of the header's name field; a longer name needs an extended header or a
  // long-name member before it.
  std::string name;
  std::string body;
  // The tar type: '0' or NUL for a file, '1' a hard link, '2' a symbolic link, '5' a directory,
  // 'x' an extended header for the next member, 'g' a global one, 'L' a GNU long name.
  char type = '0';
  std::string magic = kGnuMagic;
  // A ustar reader puts this and a slash before the name; the GNU format uses the same bytes for
  // other things. Readers can therefore disagree on the full name.
  std::string prefix = {};
  std::string link = {};
  std::optional<std::string> sizeField = {};  // the 12 bytes as written, else octal of the body's size
};

// Each member becomes a 512-byte header, its body and zero padding. `end` is by default the two
// zero blocks that close an archive; passing an empty one leaves them out, which also lets an
// archive be nested in a body or joined to another.
std::string rawTar(const std::vector<RawMember>& members, const std::string& end = std::string(1024, '\0')) {
  std::string archive;
  for (const RawMember& member : members) {
    std::string header(512, '\0');
    // Replaces as many bytes as it writes, so the header stays 512 bytes long as long as the text
    // fits behind its offset.
    auto put = [&](size_t offset, const std::string& text) { header.replace(offset, text.size(), text); };
    // `width` counts the closing NUL: octal(0644, 8) gives "0000644" and a NUL. It is a minimum,
    // so a value with more digits would spill into the next field.
    auto octal = [](uint64_t value, int width) {
      char field[32];
      static_cast<void>(std::snprintf(field, sizeof field, "%0*llo", width - 1, static_cast<unsigned long long>(value)));
      return std::string(field) + '\0';
    };
    put(0, member.name.substr(0, 100));
    put(100, octal(member.type == '5' ? 0755 : 0644, 8));
    put(108, octal(0, 8));
    put(116, octal(0, 8));
    // An explicit size field changes only what the header claims. The body and its padding below
    // still follow the real length, so a case can make the two disagree.
    put(124, member.sizeField.value_or(octal(member.body.size(), 12)));
    put(136, octal(0, 12));
    // The checksum is defined over the header with its own field read as eight spaces, so these
    // must be in place before the sum, and every other field must be written by then.
    put(148, std::string(8, ' '));
    header[156] = member.type;
    put(157, member.link.substr(0, 100));
    put(257, member.magic);
    put(345, member.prefix.substr(0, 155));
    unsigned sum = 0;
    // Summed as unsigned bytes: where char is signed, a byte such as 0x80 in a base-256 size would
    // otherwise subtract 128 instead of adding it.
    for (unsigned char c : header) sum += c;
    // Six octal digits, a NUL and a space, which fill the 8 bytes exactly.
    put(148, octal(sum, 7) + ' ');
    // Pads to the next block: a body of 47 bytes gets 465 zeros. The outer remainder turns 512
    // into 0 for a body that already ends on a block or is empty.
    archive += header + member.body + std::string((512 - member.body.size() % 512) % 512, '\0');
  }
  return archive + end;
}

std::string pax(const std::string& key, const std::string& value) {
  std::string record = " " + key + "=" + value + "\n";
  // A pax record starts with its own length, digits included. One digit is assumed first and
  // corrected once: "path=control" gives 14 bytes without digits, a guess of 15, then 16 as two
  // digits are needed. This holds for records of up to 99 bytes.
  size_t length = record.size() + 1;
  if (std::to_string(length).size() + record.size() != length) ++length;
  return std::to_string(length) + record;
}

std::string packageOf(const std::string& controlTar) {
  // The package format wants debian-binary first, then the control archive, then the data. The
  // control archive goes in uncompressed.
  return arArchive({{"debian-binary", "2.0\n"},
                    {"control.tar", controlTar},
                    {"data.tar", rawTar({{"./usr/share/doc/victim", "payload\n"}})}});
}

// What the installing side takes as the control file: dpkg-deb extracts
// the control archive with tar, and the file that lands as "control" is read.
std::optional<std::string> installedControl(const TempDir& dir, const std::string& package) {
  const std::string out = dir / "extracted";
  // The directory is shared by all cases of a test, so a control file left by an earlier
  // extraction must not be taken for this one's.
  shell("rm -rf " + shellQuote(out));
  if (shell("LC_ALL=C dpkg-deb --control " + shellQuote(package) + " " + shellQuote(out) + " 2>/dev/null", false) != 0) {
    return std::nullopt;
  }
  struct stat status;
  // lstat does not follow links, so a symbolic link extracted as "control" counts as no control
  // file instead of having its target read.
  if (::lstat((out + "/control").c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return readFile(out + "/control");
}

Result<std::string> indexedControl(const std::string& package) {
  auto file = openFile(package, O_RDONLY);
  if (!file) return std::unexpected(file.error());
  // The descriptor supplies the bytes; the path given here only names the package in messages.
  // `file` must stay open until the call returns.
  return readControlText(file->get(), "pool/x.deb", ControlArchiveLimits{}, DpkgDeb::find());
}

// The scan either refuses a package or takes exactly the control text the
// installing side would read.
void expectRefusedOrInstalledAlike(const TempDir& dir, const std::string& controlTar, bool mustRefuse) {
  const std::string package = dir / "x.deb";
  writeFile(package, packageOf(controlTar));
  auto indexed = indexedControl(package);
  // False does not demand acceptance: a refusal then passes as well, and only text that was taken
  // is compared with the installer's.
  if (mustRefuse) {
    EXPECT_FALSE(indexed) << "indexed:\n" << *indexed;
  }
  if (!indexed) return;
  const std::optional<std::string> installed = installedControl(dir, package);
  // Ends this helper before the empty optional is read below; the caller goes on with its next
  // case.
  ASSERT_TRUE(installed) << "indexed, but dpkg-deb extracts no control file";
  EXPECT_EQ(*indexed, *installed);
}

}  // namespace

// Control archives crafted so that two tar readers part on which member
// becomes "control", and the plain ones real writers make.
TEST(ControlArchive, IndexedIsWhatTheInstallerReads) {
  TempDir dir;
  const std::string paxTime = pax("mtime", "1700000000.25");
  // Many cases make the readers' views part. In the link member with a body, the extended header
  // says 1024 bytes and the link's own header says zero. The nested archive is one header block
  // and one body block, 1024 bytes, so one reader skips it and another finds a second control file
  // inside.
  struct Case {
    const char* name;
    std::string controlTar;
    bool mustRefuse;
  } cases[] = {
      {"as dpkg-deb writes it", rawTar({{"./", "", '5'}, {"./control", kIndexed}, {"./md5sums", "x\n"}}), false},
      {"pax with times and owners, as scripting libraries write it",
       rawTar({{"././@PaxHeader", paxTime + pax("uname", "builder"), 'x', kUstarMagic},
               {"./control", kIndexed, '0', kUstarMagic}}),
       false},
      {"old-style magic with a name prefix",
       rawTar({{"control", kIndexed, '0', kGnuMagic, "evil"}, {"./x", kInstalled}}), true},
      {"ustar name prefix", rawTar({{"control", kInstalled, '0', kUstarMagic, "."}}), true},
      {"a member below a directory that is a link to .",
       rawTar({{"./control", kIndexed}, {"d", "", '2', kGnuMagic, "", "."}, {"d/control", kInstalled}}), true},
      {"a link member with a body after an extended header",
       rawTar({{"./control", kIndexed},
               {"PaxHeader", pax("size", "1024"), 'x', kUstarMagic},
               {"./y", rawTar({{"./control", kInstalled}}, ""), '1', kUstarMagic, "", "./control",
                std::string("00000000000\0", 12)}}),
       true},
      {"an extended header renaming a member",
       rawTar({{"PaxHeader", pax("path", "control"), 'x', kUstarMagic}, {"./junk", kInstalled, '0', kUstarMagic}}),
       true},
      {"a global header", rawTar({{"g", pax("path", "control"), 'g'}, {"./control", kIndexed}}), true},
      {"a long name", rawTar({{"././@LongLink", std::string("control\0", 8), 'L'}, {"./junk", kInstalled}}), true},
      {"a size in base-256",
       rawTar({{"./control", kIndexed, '0', kGnuMagic, "", "", std::string("\x80\0\0\0\0\0\0\0\0\0\0\x2E", 12)}}),
       true},
      {"a directory with content", rawTar({{"./d", rawTar({{"./control", kInstalled}}, ""), '5'}}), true},
      {"a bad checksum", rawTar({{"./control", kIndexed}}).replace(148, 1, "7"), true},
      {"a header without magic", rawTar({{"./control", kIndexed, '0', kNoMagic}}), true},
      {"data after the end marker",
       rawTar({{"./control", kIndexed}}) + rawTar({{"./control", kInstalled}}), false},
      {"a lone zero block before another member",
       rawTar({{"./control", kIndexed}}, std::string(512, '\0')) + rawTar({{"./control", kInstalled}}), false},
      {"no end marker", rawTar({{"./control", kIndexed}}, ""), true},
      {"two spellings of control", rawTar({{"./control", kIndexed}, {"control", kInstalled}}), true},
      {"a file below a file", rawTar({{"./a", "x"}, {"./a/control", kInstalled}, {"./control", kIndexed}}), true},
      {"a file where a directory was made", rawTar({{"./control/x", "x"}, {"./control", kIndexed}}), true},
      {"a directory made by a member, then a file of its name",
       rawTar({{"./a/b", "x"}, {"./control", kIndexed}, {"./a", "y"}}), true},
      {"a time the installer cannot set",
       rawTar({{"h", pax("mtime", "9223372036854775808"), 'x', kUstarMagic}, {"./control", kIndexed, '0', kUstarMagic}}),
       true},
      {"an owner beyond 32 bits",
       rawTar({{"h", pax("uid", "4294967296"), 'x', kUstarMagic}, {"./control", kIndexed, '0', kUstarMagic}}), true},
      // The installer's side breaks its pipe on so much that its tar never reads.
      {"a quarter MiB after the end marker", rawTar({{"./control", kIndexed}}, std::string(size_t{256} * 1024, '\0')), true},
      {"the rest of the last record after the end marker", rawTar({{"./control", kIndexed}}, std::string(9728, '\0')),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefusedOrInstalledAlike(dir, c.controlTar, c.mustRefuse);
  }
}

// Header variants from a small generator: every mix of format, type, name
// spelling and prefix is refused or read as the installer reads it.
TEST(ControlArchive, GeneratedHeaderVariants) {
  TempDir dir;
  int indexed = 0;
  // The loops make 3 x 4 x 6 x 2 = 144 archives, each run through both readers.
  for (const std::string& magic : {kGnuMagic, kUstarMagic, kNoMagic}) {
    for (char type : {'0', '\0', '7', '5'}) {
      for (const char* name : {"control", "./control", "/control", ".//control", "././control", "control/"}) {
        for (const char* prefix : {"", "."}) {
          // c_str() ends the magic at its first NUL, and the type is shown as a number because one
          // of the types is itself a NUL.
          SCOPED_TRACE(testing::Message() << "magic " << magic.substr(0, 6).c_str() << " type " << int(type)
                                          << " name " << name << " prefix " << prefix);
          // A directory gets no body, since content alone would be a ground for refusal. The
          // leading "./" member carries the same magic, so the archive keeps to one format.
          const std::string tar =
              rawTar({{"./", "", '5', magic}, {name, type == '5' ? "" : kInstalled, type, magic, prefix}});
          expectRefusedOrInstalledAlike(dir, tar, false);
          writeFile(dir / "x.deb", packageOf(tar));
          // The helper reports no result, so the package is read once more to count it.
          if (indexedControl(dir / "x.deb")) ++indexed;
        }
      }
    }
  }
  // The plain spellings of plain headers are taken.
  EXPECT_EQ(indexed, 8);
}

namespace {

// `archive` with the byte at `offset` replaced.
std::string corrupted(std::string archive, size_t offset, char byte) {
  // The stored checksum is not recomputed. Offset 120 lies in the field rawTar writes at 116, so
  // turning its '0' into '7' makes the real sum 7 larger than the stored one.
  archive[offset] = byte;
  return archive;
}

}  // namespace

TEST(PlainTar, RefusalsNameTheReason) {
  struct Case {
    const char* name;
    std::string tar;
    std::string wantRefusal;
  } cases[] = {
      {"plain", rawTar({{"./", "", '5'}, {"./control", kIndexed}}), ""},
      {"symbolic link", rawTar({{"./control", "", '2', kGnuMagic, "", "/etc/passwd"}}),
       "a member of type '2' is neither a file nor a directory"},
      {"pax size", rawTar({{"h", pax("size", "1"), 'x', kUstarMagic}, {"./control", kIndexed}}),
       "an extended header sets \"size\""},
      {"pax record of a wrong length", rawTar({{"h", "99 mtime=1\n", 'x', kUstarMagic}, {"./control", kIndexed}}),
       "an extended header is malformed"},
      {"pax header at the end", rawTar({{"h", pax("mtime", "1"), 'x', kUstarMagic}}),
       "an extended header has no member after it"},
      {"name with a control character", rawTar({{"./con\ntrol", kIndexed}}), "a member name is not plain"},
      {"dot-dot", rawTar({{"x/../control", kIndexed}}), "a member name is not plain"},
      {"cut short", rawTar({{"./control", kIndexed}}, "").substr(0, 600), "the archive is cut short"},
      {"pax time too large", rawTar({{"h", pax("mtime", "1000000000000000000"), 'x', kUstarMagic}, {"./control", kIndexed}}),
       "an extended header sets \"mtime\""},
      {"data past the end's record", rawTar({{"./control", kIndexed}}, std::string(1024, '\0') + std::string(10240, 'x')),
       "the archive goes on after its end marker"},
      // A reader that honours the link name would extract a link, not a file.
      {"file member with a link name", rawTar({{"./control", kIndexed, '0', kGnuMagic, "", "/etc/passwd"}}),
       "a member header names a link target"},
      // Extracted twice, the second wins; read in order, the first might.
      {"name given twice", rawTar({{"./control", kIndexed}, {"control", kInstalled}}), "a member name appears twice"},
      {"header changed after its checksum", corrupted(rawTar({{"./control", kIndexed}}), 120, '7'),
       "a member header has a bad checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new reader for each case, since it carries its state from one feed to the next.
    PlainTar tar;
    // Fed in odd pieces, as a pipe hands it over.
    for (size_t at = 0; at < c.tar.size(); at += 77) tar.feed(std::string_view(c.tar).substr(at, 77));
    // Asked only after the last piece, because an archive that is cut short or ends on an extended
    // header shows this only at its end.
    EXPECT_EQ(tar.refusal(), c.wantRefusal);
  }
}

// A dpkg-deb that fails has its own reason carried in the failure, as one
// line of bounded length: what it writes may come from the package.
TEST(ControlArchive, DpkgDebsOwnReasonIsInTheFailure) {
  TempDir dir;
  // The content does not matter, since the scripts below decide what dpkg-deb says and how it
  // exits.
  writeFile(dir / "x.deb", "not an archive");
  struct Case {
    const char* name;
    std::string script;
    // What follows the fixed start of the message. Inner line ends show as \n, a tab as \x09 and
    // an escape character as \x1B, while line ends at the very end are dropped.
    std::string wantCause;
    // The flood cases set 20 s, so a child blocked on a full standard error pipe would show up
    // soon as a timeout, with a different message.
    std::chrono::milliseconds timeLimit = std::chrono::seconds(120);
  } cases[] = {
      {"one line", "echo \"dpkg-deb: error: '/dev/stdin' is not a Debian format archive\" >&2; exit 2\n",
       "exit status 2: dpkg-deb: error: '/dev/stdin' is not a Debian format archive"},
      {"nothing said", "exit 2\n", "exit status 2"},
      {"lines and control characters, all on one line",
       "printf 'dpkg-deb: warning: odd\\n\\tmember \\033[31mred\\r\\ndpkg-deb: error: bad\\n\\n' >&2; exit 2\n",
       "exit status 2: dpkg-deb: warning: odd\\n\\x09member \\x1B[31mred\\r\\ndpkg-deb: error: bad"},
      {"killed after a word", "echo 'dpkg-deb: about to fail' >&2; kill -9 $$\n",
       "signal: killed: dpkg-deb: about to fail"},
      // More than a pipe holds, while the archive is still to come: read
      // as it comes, so that dpkg-deb is never held up by it; shown cut.
      {"a flood before the archive",
       "head -c 1000000 /dev/zero | tr '\\0' e >&2; echo 'not a tar'; exit 2\n",
       "exit status 2: " + std::string(512, 'e') + "...", std::chrono::seconds(20)},
      {"a flood after the archive", "cat >/dev/null; head -c 1000000 /dev/zero | tr '\\0' f >&2; exit 2\n",
       "exit status 2: " + std::string(512, 'f') + "...", std::chrono::seconds(20)},
      {"a flood once the archive is closed", "exec >&-; head -c 1000000 /dev/zero | tr '\\0' g >&2; exit 2\n",
       "exit status 2: " + std::string(512, 'g') + "...", std::chrono::seconds(20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::writeScript(dir / "bin/dpkg-deb", c.script);
    // Must be set before DpkgDeb::find() runs. The script's directory comes first so that it wins
    // over an installed dpkg-deb; the others supply head, tr and cat.
    testing_support::ScopedEnv path("PATH", dir / "bin:/usr/bin:/bin");
    auto file = openFile(dir / "x.deb", O_RDONLY);
    ASSERT_TRUE(file.has_value());
    ControlArchiveLimits limits;
    limits.timeLimit = c.timeLimit;
    auto text = readControlText(file->get(), "pool/x.deb", limits, DpkgDeb::find());
    // Stops before error() is called on a result that holds text, which would be undefined.
    ASSERT_FALSE(text.has_value());
    // Compared whole, so that anything beyond the 512 bytes and "..." of a flood, or an extra
    // line, fails the case.
    EXPECT_EQ(text.error().message, "failed to run dpkg-deb on pool/x.deb: " + c.wantCause);
  }
}
