// Fuzz target: parseControlData on any bytes. Beyond "no crash and no
// sanitizer report", what it returns must be writable as a stanza: no
// name twice, no line feed in a name, no blank line in a value, and every
// line of a value after its first indented.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "scan/control_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ControlFields fields = parseControlData(std::string_view(reinterpret_cast<const char*>(data), size));
  std::set<std::string_view> names;
  for (const ControlField& field : fields.fields()) {
    if (!names.insert(field.name).second) std::abort();
    if (field.name.find('\n') != std::string::npos || field.name.find(':') != std::string::npos) std::abort();
    size_t lineStart = field.value.find('\n');
    while (lineStart != std::string::npos) {
      const size_t next = field.value.find('\n', lineStart + 1);
      const std::string_view line =
          std::string_view(field.value).substr(lineStart + 1, next == std::string::npos ? std::string::npos
                                                                                      : next - lineStart - 1);
      if (line.empty() || (line.front() != ' ' && line.front() != '\t')) std::abort();
      if (trimSpace(line).empty()) std::abort();
      lineStart = next;
    }
  }
  return 0;
}
