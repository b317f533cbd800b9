#include "indexes/package_identities.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/layout.h"
#include "base/text.h"

namespace {

bool isListedArchitecture(const std::vector<std::string>& listed, std::string_view arch) {
  return arch == kSharedArchitecture || std::find(listed.begin(), listed.end(), arch) != listed.end();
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
  const std::string* name = deb.ControlData.find("Package");
  const std::string* version = deb.ControlData.find("Version");
  const std::string* arch = deb.ControlData.find("Architecture");
  if (name == nullptr || version == nullptr || version->empty() || arch == nullptr || !isListedArchitecture(architectures_, *arch)) {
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
