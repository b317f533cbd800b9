#include "release/release_writer.h"

#include <future>
#include <system_error>

#include <array>
#include <cassert>
#include <cstdio>
#include <vector>

#include "base/layout.h"
#include "base/path.h"
#include "base/thread_limits.h"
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

std::string joined(const std::vector<std::string>& words, std::string_view separator) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += separator;
    text += word;
  }
  return text;
}

std::string renderRelease(const std::vector<ListedFile>& files, std::time_t now, const ReleaseFields& fields) {
  std::string content;
  content += "Origin: " + fields.Origin + "\n";
  content += "Label: " + fields.Label + "\n";
  content += "Suite: " + fields.Suite + "\n";
  content += "Codename: " + fields.Codename + "\n";
  content += "Date: " + formatReleaseDate(now) + "\n";
  if (fields.ValidFor) content += "Valid-Until: " + formatReleaseDate(now + fields.ValidFor->count()) + "\n";
  // Every listed file is also under DIR/by-hash/SHA256/<digest>.
  content += "Acquire-By-Hash: yes\n";
  content += "Architectures: " + joined(fields.Architectures, " ") + "\n";
  content += "Components: " + fields.Component + "\n";
  content += "Description: " + fields.Description + "\n";
  if (fields.NotAutomatic) content += "NotAutomatic: yes\n";
  if (fields.ButAutomaticUpgrades) content += "ButAutomaticUpgrades: yes\n";
  // apt splits the field at commas.
  if (!fields.SignedBy.empty()) content += "Signed-By: " + joined(fields.SignedBy, ", ") + "\n";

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

Result<std::string> buildReleaseContent(const std::string& distPath, std::time_t now, const ReleaseFields& fields) {
  auto files = listFiles(distPath);
  if (!files) return std::unexpected(files.error());
  return renderRelease(*files, now, fields);
}

std::expected<SignedRelease, ByHashFailure> generateAndSignReleaseFile(const ReleaseJob& job) {
  const auto releaseFailure = [](Error error) { return std::unexpected(ByHashFailure{ByHashFailure::Step::link, std::move(error)}); };
  const OutputDirectory& distDir = job.distDir;
  if (auto inPlace = distDir.checkInPlace(); !inPlace) return releaseFailure(inPlace.error());
  auto files = listFiles(distDir.path());
  if (!files) return releaseFailure(files.error());
  const std::time_t now = std::time(nullptr);
  std::string release = renderRelease(*files, now, job.fields);
  if (auto written = distDir.writeNewFile(std::string(kReleaseName), release, 0644); !written) {
    return releaseFailure(Error{"failed to write Release file: " + written.error().message});
  }
  std::vector<HashedFile> hashed;
  hashed.reserve(files->size());
  for (const ListedFile& file : *files) hashed.push_back({file.relativePath, file.checksums.SHA256Sum});
  // The by-hash copies are no part of what is signed: made while gpg signs.
  const auto byHash = [&] { return updateByHash(distDir, hashed, job.replaced, job.retention, job.layout); };
  // Only where the limits leave room for it: beside gpg's pipes, its
  // directories could take descriptors a low ulimit -n does not have.
  std::future<std::expected<void, ByHashFailure>> byHashing;
  try {
    if (threadsWithinLimits(1, 1) > 0) byHashing = std::async(std::launch::async, byHash);
  } catch (const std::system_error&) {
    // No thread to be had: the copies come first.
  }
  if (!byHashing.valid()) {
    if (auto done = byHash(); !done) return std::unexpected(done.error());
  }
  // A signature that expires earlier would have clients refuse an archive
  // that still stands: before Valid-Until, or while what it names is served.
  SignatureLifetime lifetime;
  if (job.fields.ValidFor) {
    lifetime.until = now + job.fields.ValidFor->count();
    lifetime.what = "Valid-Until (" + formatReleaseDate(lifetime.until) + ")";
  } else {
    lifetime.until = now + job.retention.count();
    lifetime.what = "the end of the by-hash retention (" + formatReleaseDate(lifetime.until) + ")";
  }
  lifetime.keyExpires = job.keyExpires;
  auto signedRelease = signReleaseFile(distDir, job.scratchDir, joinPath(distDir.path(), kReleaseName),
                                       std::move(release), job.signingKey, job.gnupgHome, std::move(lifetime),
                                       job.gpgTimeLimit);
  // Told as one step after another would: the links, the signing, the carry.
  std::expected<void, ByHashFailure> updated;
  if (byHashing.valid()) updated = byHashing.get();
  if (!updated && updated.error().step == ByHashFailure::Step::link) return std::unexpected(updated.error());
  if (!signedRelease) return releaseFailure(signedRelease.error());
  if (!updated) return std::unexpected(updated.error());
  return std::move(*signedRelease);
}
