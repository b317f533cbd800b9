/*
 * Checks the text of single stanzas and the file that is put together from spools. The
 * AppendStanza tests work on strings alone, comparing with text written out by hand. The
 * WritePackagesFile test fills real spools in a scratch directory, writes the index from them, and
 * then tries again where a file or a link already has the name.
 */
#include "indexes/packages_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

using testing_support::readFile;
using testing_support::TempDir;

namespace {

DebInfo helloPackage() {
  DebInfo deb;
  deb.ControlData.set("Package", "hello");
  deb.ControlData.set("Version", "1.0");
  deb.ControlData.set("Architecture", "amd64");
  // Continuation lines start with a space, and " ." stands for an empty line, since a truly empty
  // one would end the stanza.
  deb.ControlData.set("Description", "greets\n long text\n .\n more");
  deb.Filename = "pool/main/h/hello_1.0_amd64.deb";
  deb.Size = 2048;
  deb.MD5Sum = std::string(32, 'a');
  deb.SHA1Sum = std::string(40, 'b');
  deb.SHA256Sum = std::string(64, 'c');
  return deb;
}

const std::string kHelloStanza =
    "Package: hello\nVersion: 1.0\nArchitecture: amd64\nDescription: greets\n long text\n .\n more\n"
    "Filename: pool/main/h/hello_1.0_amd64.deb\nSize: 2048\nMD5sum: " + std::string(32, 'a') +
    "\nSHA1: " + std::string(40, 'b') + "\nSHA256: " + std::string(64, 'c') + "\n\n";

// The stanzas of `group`, appended in its order.
std::string stanzasOf(std::initializer_list<const DebInfo*> group) {
  std::string content;
  for (const DebInfo* deb : group) appendStanza(content, *deb);
  return content;
}

}  // namespace

TEST(AppendStanza, StanzasInGroupOrder) {
  DebInfo hello = helloPackage();
  // With no size or digests set, the computed fields must still appear, with 0 or an empty value.
  DebInfo bare;
  bare.Filename = "pool/empty.deb";
  bare.ControlData.set("Homepage", "");
  // A value whose first line is empty starts on the next line.
  bare.ControlData.set("X-List", "\n one\n two");
  EXPECT_EQ(stanzasOf({&hello, &bare}),
            kHelloStanza + "Homepage: \nX-List:\n one\n two\nFilename: pool/empty.deb\nSize: 0\nMD5sum: \nSHA1: \nSHA256: \n\n");
  EXPECT_EQ(stanzasOf({}), "");
}

TEST(AppendStanza, ComputedFieldsStandAlone) {
  DebInfo deb = helloPackage();
  for (const char* name : {"Filename", "size", "MD5SUM", "Sha1", "SHA256", "md5sum", "SHA512", "sha512", "checksum-filesize"}) {
    deb.ControlData.set(name, "forged");
  }
  deb.ControlData.set("SHA384", "kept");
  const std::string content = stanzasOf({&deb});
  // Looks for the value, not the names, because the computed lines rightly carry some of the same
  // names.
  EXPECT_EQ(content.find("forged"), std::string::npos);
  // One search across the line break shows both that SHA384 is kept and that Filename comes right
  // after the last control field.
  EXPECT_NE(content.find("SHA384: kept\nFilename: "), std::string::npos);
}

TEST(WritePackagesFile, CopiesTheSpoolsInOrderAndReportsFailures) {
  TempDir dir;
  ::umask(022);
  auto binDir = OutputDirectory::open(dir.path());
  ASSERT_OK(binDir);
  StanzaSpool own = StanzaSpool::open(*binDir, dir / "Packages");
  StanzaSpool shared = StanzaSpool::open(*binDir, dir / "Packages");
  StanzaSpool empty = StanzaSpool::open(*binDir, dir / "Packages");
  DebInfo hello = helloPackage();
  std::string stanza;
  appendStanza(stanza, hello);
  own.append(stanza);
  shared.append("Package: shared\n\n");
  // Has to come before the copy: writePackagesFile gets the spools as const and does not flush
  // them.
  for (StanzaSpool* spool : {&own, &shared, &empty}) spool->flush();
  // The empty spool sits in the middle, where it must add nothing between the two stanzas.
  const StanzaSpool* spools[] = {&own, &empty, &shared};
  ASSERT_OK(writePackagesFile(*binDir, spools));
  EXPECT_EQ(readFile(dir / "Packages"), kHelloStanza + "Package: shared\n\n");
  struct stat status;
  ASSERT_EQ(::stat((dir / "Packages").c_str(), &status), 0);
  // The umask set above, 022, takes no bit from 0644, so the mode must arrive whole; 07777 drops
  // the file type bits.
  EXPECT_EQ(status.st_mode & 07777, 0644u);

  // An existing file, and a link to one elsewhere, are refused and left alone.
  auto again = writePackagesFile(*binDir, spools);
  ASSERT_FALSE(again);
  // The / binds tighter than +, so the path is joined before the text is put around it.
  EXPECT_EQ(again.error().message, "open " + dir / "Packages" + ": file exists");
  ::mkdir((dir / "linked").c_str(), 0755);
  testing_support::writeFile(dir / "elsewhere", "kept");
  testing_support::makeSymlink((dir / "elsewhere").c_str(), (dir / "linked/Packages").c_str());
  auto linkedDir = OutputDirectory::open(dir / "linked");
  ASSERT_OK(linkedDir);
  auto linked = writePackagesFile(*linkedDir, spools);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "open " + dir / "linked/Packages" + ": file exists");
  // The error alone would not show that nothing was written through the link; the target's content
  // does.
  EXPECT_EQ(readFile(dir / "elsewhere"), "kept");
}
