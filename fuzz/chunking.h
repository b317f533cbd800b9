// Feeding helpers for the fuzz targets of the byte-stream machines: the same
// input handed over whole, byte by byte, and in pieces of sizes drawn from
// the input itself, as pipes and reads hand bytes over.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace fuzz_feeding {

// Calls `feed` with consecutive pieces of `bytes` whose sizes (1 to 1024)
// come from a generator seeded with every byte of the input, so that one
// input always splits the same way and a mutated one splits anew.
inline void inPieces(std::string_view bytes, const std::function<void(std::string_view)>& feed) {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (unsigned char byte : bytes) state = (state ^ byte) * 0x100000001B3ull;
  while (!bytes.empty()) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Mostly small pieces, now and then a large one.
    const size_t limit = (state & 0x300) == 0 ? 1024 : 16;
    const size_t size = std::min<size_t>(bytes.size(), 1 + static_cast<size_t>(state >> 40) % limit);
    feed(bytes.substr(0, size));
    bytes.remove_prefix(size);
  }
}

inline void byteByByte(std::string_view bytes, const std::function<void(std::string_view)>& feed) {
  for (size_t at = 0; at < bytes.size(); ++at) feed(bytes.substr(at, 1));
}

using Feed = std::function<void(std::string_view)>;

// Runs `verdictOf`, which feeds a fresh machine through the splitter it is
// given and returns what the machine concluded, with the input handed over
// whole, byte by byte and in pieces; traps unless all three agree. Returns
// the verdict.
template <typename VerdictOf>
auto sameHoweverSplit(std::string_view bytes, const VerdictOf& verdictOf) {
  const auto once = verdictOf([&](const Feed& feed) { feed(bytes); });
  if (verdictOf([&](const Feed& feed) { byteByByte(bytes, feed); }) != once) __builtin_trap();
  if (verdictOf([&](const Feed& feed) { inPieces(bytes, feed); }) != once) __builtin_trap();
  return once;
}

}  // namespace fuzz_feeding
