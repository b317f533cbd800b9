#include "indexes/package_identities.h"

#include <optional>
#include <string_view>

#include "base/layout.h"
#include "base/text.h"

namespace {

// The value of the field `name` in any letter case, or nullptr. A control
// text holds each field once, whatever its case (the control checks refuse
// a second one), so the first found is the field.
const std::string* fieldValue(const ControlFields& fields, std::string_view name) {
  for (const ControlField& field : fields.fields()) {
    if (equalsIgnoringAsciiCase(field.name, name)) return &field.value;
  }
  return nullptr;
}

bool isListedArchitecture(std::string_view arch) {
  for (std::string_view listed : architectures) {
    if (listed == arch) return true;
  }
  return false;
}

std::string asciiLowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

Result<void> PackageIdentities::add(const DebInfo& deb) {
  const std::string* name = fieldValue(deb.ControlData, "Package");
  const std::string* version = fieldValue(deb.ControlData, "Version");
  const std::string* arch = fieldValue(deb.ControlData, "Architecture");
  if (name == nullptr || version == nullptr || version->empty() || arch == nullptr || !isListedArchitecture(*arch)) {
    return {};
  }
  // The scan writes every SHA-256 so; a record without one has no content to compare.
  const std::optional<Sha256Bytes> content = sha256FromHex(deb.SHA256Sum);
  if (!content) return {};
  const std::string lowerName = asciiLowerCase(*name);
  // Lengths first, so that no split of the same characters between name and
  // version makes one key of two identities; the architecture comes last.
  auto key = sha256Of(std::to_string(lowerName.size()) + ' ' + lowerName + std::to_string(version->size()) + ' ' +
                      *version + *arch);
  if (!key) return std::unexpected(key.error());
  const auto [found, inserted] = seen_.try_emplace(*key, First{*content, paths_.size(), deb.Filename.size()});
  if (inserted) {
    paths_ += deb.Filename;
    return {};
  }
  const First& first = found->second;
  if (first.content == *content) return {};
  return fail("packages " + paths_.substr(first.pathStart, first.pathSize) + " and " + deb.Filename +
              " are both " + escapeControlCharacters(lowerName) + " " + escapeControlCharacters(*version) + " " +
              *arch + " but differ: SHA256 " + sha256Hex(first.content) + " and " + deb.SHA256Sum);
}
