#include "indexes/packages_writer.h"

#include <array>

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

std::string buildPackagesContent(std::span<const DebInfo* const> group) {
  std::string content;
  for (const DebInfo* deb : group) {
    for (const ControlField& field : deb->ControlData.fields()) {
      if (isComputedField(field.name)) continue;
      content += field.name + ": " + field.value + "\n";
    }
    content += "Filename: " + deb->Filename + "\n";
    content += "Size: " + std::to_string(deb->Size) + "\n";
    content += "MD5sum: " + deb->MD5Sum + "\n";
    content += "SHA1: " + deb->SHA1Sum + "\n";
    content += "SHA256: " + deb->SHA256Sum + "\n";
    content += "\n";
  }
  return content;
}

Result<void> writePackagesFile(const OutputDirectory& binDir, std::span<const DebInfo* const> group) {
  return binDir.writeNewFile(std::string(kPackagesName), buildPackagesContent(group), 0644);
}
