// Fuzz target: ArFraming, which follows a package's ar framing as its bytes
// stream past the digests. Whatever the bytes, the verdict (truncated or
// not) and where the control member ends must not depend on how the stream
// was cut into pieces: whole, byte by byte, and in pieces of varied sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "chunking.h"
#include "scan/package_file.h"

namespace {

struct Verdict {
  bool truncated;
  std::optional<uint64_t> controlEnd;
  bool operator==(const Verdict&) const = default;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Verdict once = fuzz_feeding::sameHoweverSplit(bytes, [](const auto& split) {
    ArFraming framing;
    split([&](std::string_view piece) { framing.feed(piece); });
    return Verdict{framing.truncated(), framing.controlEnd()};
  });
  // The control member cannot end before its header does.
  if (once.controlEnd && *once.controlEnd < 8 + 60) __builtin_trap();
  return 0;
}
