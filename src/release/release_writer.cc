#include "release/release_writer.h"

#include <array>
#include <cassert>
#include <cstdio>
#include <vector>

#include "base/layout.h"
#include "base/path.h"
#include "release/by_hash.h"
#include "release/release_signing.h"
#include "base/checksums.h"
#include "base/tree_walk.h"

namespace {

// The signatures and the file itself are never listed, at any depth.
bool isReleaseFileName(const std::string& name) {
  return name == kReleaseName || name == kInReleaseName || name == kReleaseSignatureName;
}

struct ListedFile {
  std::string relativePath;
  Checksums checksums;
};

// One walk, one read per file for all three digests; each section then lists
// the files in walk order.
[[nodiscard]] Result<std::vector<ListedFile>> listFiles(const std::string& distPath) {
  std::vector<ListedFile> files;
  auto walked = walkTree(distPath, [&](const std::string& path, const EntryInfo* info,
                                       const Error* incoming) -> Result<void> {
    if (incoming != nullptr) return std::unexpected(*incoming);
    if (info->isDirectory() || isReleaseFileName(info->name)) return {};
    auto checksums = getChecksums(path);
    if (!checksums) return std::unexpected(checksums.error());
    auto relative = relativePath(distPath, path);
    assert(relative && "the walk makes every path below distPath");
    files.push_back({std::move(relative).value_or(path), std::move(*checksums)});
    return {};
  }, [](const EntryInfo& info) {
    // Copies of listed files, kept for clients of earlier Releases.
    return info.isDirectory() && info.name == kByHashName;
  });
  if (!walked) return fail("could not walk path for checksums: " + walked.error().message);
  return files;
}

}  // namespace

std::string formatReleaseDate(std::time_t when) {
  static constexpr std::array<const char*, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  [[maybe_unused]] const std::tm* converted = gmtime_r(&when, &utc);
  assert(converted != nullptr && "every clock reading has a calendar date");
  char text[64];
  const int length = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000",
                kWeekdays[static_cast<size_t>(utc.tm_wday)], utc.tm_mday,
                kMonths[static_cast<size_t>(utc.tm_mon)], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  assert(length > 0 && static_cast<size_t>(length) < sizeof text);
  return std::string(text, length > 0 ? static_cast<size_t>(length) : 0);
}

namespace {

std::string renderRelease(const std::vector<ListedFile>& files, std::time_t now) {
  std::string architectureList;
  for (std::string_view arch : architectures) {
    if (!architectureList.empty()) architectureList += ' ';
    architectureList += arch;
  }
  std::string content;
  content += "Origin: Corvane Debian Sid\n";
  content += "Label: Corvane Debian Sid\n";
  content += "Suite: " + std::string(kSuite) + "\n";
  content += "Codename: " + std::string(kSuite) + "\n";
  content += "Date: " + formatReleaseDate(now) + "\n";
  // Every listed file is also under DIR/by-hash/SHA256/<digest>.
  content += "Acquire-By-Hash: yes\n";
  content += "Architectures: " + architectureList + "\n";
  content += "Components: " + std::string(kComponent) + "\n";
  content += "Description: Tooling for RiscV, Semiconductor Designs & Private Clouds\n";

  const std::array<std::pair<const char*, std::string Checksums::*>, 3> sections = {{
      {"MD5Sum", &Checksums::MD5Sum},
      {"SHA1", &Checksums::SHA1Sum},
      {"SHA256", &Checksums::SHA256Sum},
  }};
  for (const auto& [name, sum] : sections) {
    content += std::string(name) + ":\n";
    for (const ListedFile& file : files) {
      content += " " + file.checksums.*sum + " " + std::to_string(file.checksums.Size) + " " +
                 file.relativePath + "\n";
    }
  }
  return content;
}

}  // namespace

Result<std::string> buildReleaseContent(const std::string& distPath, std::time_t now) {
  auto files = listFiles(distPath);
  if (!files) return std::unexpected(files.error());
  return renderRelease(*files, now);
}

Result<SignedRelease> generateAndSignReleaseFile(const OutputDirectory& distDir, const OutputDirectory& scratchDir,
                                                 std::chrono::milliseconds gpgTimeLimit) {
  if (auto inPlace = distDir.checkInPlace(); !inPlace) return std::unexpected(inPlace.error());
  auto files = listFiles(distDir.path());
  if (!files) return std::unexpected(files.error());
  std::string release = renderRelease(*files, std::time(nullptr));
  if (auto written = distDir.writeNewFile(std::string(kReleaseName), release, 0644); !written) {
    return fail("failed to write Release file: " + written.error().message);
  }
  std::vector<HashedFile> hashed;
  hashed.reserve(files->size());
  for (const ListedFile& file : *files) hashed.push_back({file.relativePath, file.checksums.SHA256Sum});
  if (auto linked = linkByHash(distDir, hashed); !linked) return std::unexpected(linked.error());
  return signReleaseFile(distDir, scratchDir, joinPath(distDir.path(), kReleaseName), std::move(release),
                         gpgTimeLimit);
}
