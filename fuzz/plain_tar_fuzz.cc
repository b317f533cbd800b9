// Fuzz target: PlainTar, the strict reading of a control archive's tar
// stream as dpkg-deb's output passes. Whatever the bytes, the refusal text
// and the members seen must not depend on how the stream was cut into
// pieces: whole, byte by byte, and in pieces of varied sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "chunking.h"
#include "scan/plain_tar.h"

namespace {

struct Verdict {
  std::string refusal;
  std::vector<PlainTar::Member> members;
  bool operator==(const Verdict&) const = default;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  fuzz_feeding::sameHoweverSplit(bytes, [](const auto& split) {
    PlainTar tar;
    split([&](std::string_view piece) { tar.feed(piece); });
    return Verdict{tar.refusal(), tar.members()};
  });
  return 0;
}
