/*
 * Formats package records as stanzas and assembles a Packages file from spools of stanza text. The
 * two functions do not call each other: appendStanza only extends a string, while
 * writePackagesFile creates the file, copies the spools in the order given and stops at the first
 * failure.
 */
#include "indexes/packages_writer.h"

#include <fcntl.h>

#include <array>

#include "base/file_io.h"
#include "base/layout.h"
#include "base/text.h"

namespace {

bool isComputedField(std::string_view name) {
  // SHA512 and Checksum-FileSize are never computed, but clients would
  // check downloads against them.
  static constexpr std::array<std::string_view, 7> kComputed = {
      "Filename", "Size", "MD5sum", "SHA1", "SHA256", "SHA512", "Checksum-FileSize"};
  for (std::string_view computed : kComputed) {
    if (equalsIgnoringAsciiCase(name, computed)) return true;
  }
  return false;
}

}  // namespace

void appendStanza(std::string& content, const DebInfo& deb) {
  for (const ControlField& field : deb.ControlData.fields()) {
    // The computed values follow after this loop, so a package's own "size" field would otherwise
    // give the stanza two sizes.
    if (isComputedField(field.name)) continue;
    // A value whose first line is empty starts on the next line, as written.
    content += field.name + (field.value.starts_with('\n') ? ":" : ": ") + field.value + "\n";
  }
  content += "Filename: " + deb.Filename + "\n";
  content += "Size: " + std::to_string(deb.Size) + "\n";
  content += "MD5sum: " + deb.MD5Sum + "\n";
  content += "SHA1: " + deb.SHA1Sum + "\n";
  content += "SHA256: " + deb.SHA256Sum + "\n";
  // The empty line ends the stanza, which lets spools be joined without a separator.
  content += "\n";
}

Result<void> writePackagesFile(const OutputDirectory& binDir, std::span<const StanzaSpool* const> spools) {
  const std::string name(kPackagesName);
  const std::string path = binDir.pathOf(name);
  auto file = binDir.createFile(name, O_WRONLY, 0644);
  if (!file) return std::unexpected(file.error());
  for (const StanzaSpool* spool : spools) {
    if (auto copied = spool->copyTo(file->get(), path); !copied) return copied;
  }
  // Closing can report a write error that came late, so its result decides success.
  return closeFile(*file, path);
}
