/*
 * Rewrites paths as text, with a stack of elements from which ".." takes the last. joinPath and
 * relativePath both go through cleanPath, so that two spellings of one path compare equal as
 * strings. Links are not looked at: "a/../b" becomes "b" even where a is a link to another place.
 */
#include "base/path.h"

#include <vector>

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elements;
  size_t start = 0;
  // A start equal to the size, after a trailing "/", yields one empty element that is skipped.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // "a/../.." pops a and then keeps "..", while "/.." drops it, as nothing lies above the
      // root.
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);  // ".." above a relative start stays
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string cleaned = rooted ? "/" : "";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += elements[i];
  }
  return cleaned.empty() ? "." : cleaned;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  joined += '/';
  joined += name;
  return cleanPath(joined);
}

Result<std::string> relativePath(std::string_view base, std::string_view target) {
  const std::string cleanBase = cleanPath(base);
  const std::string cleanTarget = cleanPath(target);
  auto cannot = [&] {
    return fail("Rel: can't make " + std::string(target) + " relative to " + std::string(base));
  };
  if ((cleanBase.front() == '/') != (cleanTarget.front() == '/')) return cannot();
  if (cleanTarget == cleanBase) return ".";
  if (cleanBase == ".") return cleanTarget;
  // The closing "/" makes whole elements match: "dists/sidx" does not start with "dists/sid/". The
  // root already ends in one.
  const std::string prefix = cleanBase == "/" ? cleanBase : cleanBase + "/";
  if (cleanTarget.starts_with(prefix)) return cleanTarget.substr(prefix.size());
  return cannot();
}
