// The fixed shape of the repository: every name here is part of the output.
#pragma once

#include <array>
#include <string>
#include <string_view>

inline constexpr std::string_view kPoolRoot = "pool";
inline constexpr std::string_view kDistPath = "dists/sid";
inline constexpr std::string_view kSuite = "sid";
inline constexpr std::string_view kComponent = "main";

// Not alphabetical: the order of the index directories, of the merge of
// "all", of the indexes written and of the Release "Architectures" field.
inline constexpr std::array<std::string_view, 4> architectures = {"amd64", "riscv64", "arm64", "all"};
inline constexpr std::string_view kSharedArchitecture = "all";

// "dists/sid/main/binary-amd64"
inline std::string binPathFor(std::string_view distPath, std::string_view arch) {
  return std::string(distPath) + "/" + std::string(kComponent) + "/binary-" + std::string(arch);
}
