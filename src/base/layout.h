// The fixed shape of the repository: every name here is part of the output.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view kPoolRoot = "pool";
inline constexpr std::string_view kDistPath = "dists/sid";
inline constexpr std::string_view kSuite = "sid";
inline constexpr std::string_view kComponent = "main";

// Not alphabetical: the order of the index directories, of the merge of
// "all", of the indexes written and of the Release "Architectures" field.
inline constexpr std::array<std::string_view, 4> architectures = {"amd64", "riscv64", "arm64", "all"};
inline constexpr std::string_view kSharedArchitecture = "all";

// The files of the dist directory: the index of each architecture, its
// compressed copies (named by the index's name, "." and the format) and the
// Release file with its two signatures.
inline constexpr std::string_view kPackagesName = "Packages";
inline constexpr std::string_view kGzipFormat = "gz";
inline constexpr std::string_view kBzip2Format = "bz2";
inline constexpr std::string_view kReleaseName = "Release";
inline constexpr std::string_view kInReleaseName = "InRelease";
inline constexpr std::string_view kReleaseSignatureName = "Release.gpg";

// Beside each index, the directory of its copies named by digest.
inline constexpr std::string_view kByHashName = "by-hash";
// In each by-hash directory, the carry's record of when its copies stopped
// being current: the run's own state, named by no Release, never served.
inline constexpr std::string_view kSupersededName = "superseded";

// Where a run writes its indexes: the distribution directory, its one
// component and the architectures of its indexes, in their order. The
// defaults are the names above; the repository's settings may choose others.
struct DistLayout {
  std::string DistPath = std::string(kDistPath);  // "dists/sid"
  std::string Component = std::string(kComponent);
  // "all" among them or not: its packages go into every index either way.
  std::vector<std::string> Architectures{architectures.begin(), architectures.end()};

  // "main/binary-amd64": an index directory below DistPath.
  std::string indexDirectory(std::string_view arch) const {
    return Component + "/binary-" + std::string(arch);
  }
  // "dists/sid/main/binary-amd64"
  std::string binPath(std::string_view arch) const { return DistPath + "/" + indexDirectory(arch); }

  bool operator==(const DistLayout&) const = default;
};

// "dists/sid/main/binary-amd64/Packages"
inline std::string packagesPathFor(std::string_view binPath) {
  return std::string(binPath) + "/" + std::string(kPackagesName);
}
