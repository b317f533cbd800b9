// Benchmark floor: one pass of MD5, SHA-1 and SHA-256 over every file below
// a directory, in one thread, the least any tool must do for the digests.
#include <cstdio>

#include "base/checksums.h"
#include "base/tree_walk.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: digest_floor DIR\n");
    return 2;
  }
  long long bytes = 0;
  auto walked = walkTree(argv[1], [&](const std::string& path, const EntryInfo* info,
                                      const Error* incoming) -> Result<void> {
    if (incoming != nullptr) return std::unexpected(*incoming);
    if (info->isDirectory()) return {};
    auto checksums = getChecksums(path);
    if (!checksums) return std::unexpected(checksums.error());
    bytes += checksums->Size;
    return {};
  });
  if (!walked) {
    std::fprintf(stderr, "%s\n", walked.error().message.c_str());
    return 1;
  }
  std::fprintf(stderr, "%lld bytes digested\n", bytes);
  return 0;
}
