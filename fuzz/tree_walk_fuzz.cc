// Fuzz target: the tree walk (and the tree removal) over trees made from the
// input. Each visit must come exactly once, in byte-wise order within its
// directory, each directory's entries right after it, never below a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "base/directory.h"
#include "base/tree_walk.h"

namespace {

std::string scratchRoot() {
  static const std::string root = [] {
    char pattern[] = "/tmp/mkaptrepo-fuzz-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) std::abort();
    return std::string(made);
  }();
  return root;
}

// Builds a tree from the input: each step is a kind byte, a length byte and
// that many name bytes. Kinds: file, directory (entered), link, leave.
std::map<std::string, char> buildTree(const std::string& root, const uint8_t* data, size_t size) {
  std::map<std::string, char> made;  // path -> 'f', 'd' or 'l'
  std::vector<std::string> stack = {root};
  size_t at = 0;
  while (at + 2 <= size && made.size() < 64) {
    const uint8_t kind = data[at] % 4;
    size_t length = data[at + 1] % 12;
    at += 2;
    if (kind == 3) {
      if (stack.size() > 1) stack.pop_back();
      continue;
    }
    std::string name;
    for (; length > 0 && at < size; --length, ++at) {
      const char c = static_cast<char>(data[at]);
      if (c != '/' && c != '\0') name += c;
    }
    if (name.empty() || name == "." || name == "..") continue;
    const std::string path = stack.back() + "/" + name;
    if (made.contains(path)) continue;
    if (kind == 0 && ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)) == 0) {
      made[path] = 'f';
    } else if (kind == 1 && stack.size() < 8 && ::mkdir(path.c_str(), 0755) == 0) {
      made[path] = 'd';
      stack.push_back(path);
    } else if (kind == 2 && ::symlink(".", path.c_str()) == 0) {
      made[path] = 'l';  // points at its own directory: a loop if it were followed
    }
  }
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string root = scratchRoot() + "/tree";
  if (::mkdir(root.c_str(), 0755) != 0) std::abort();
  const std::map<std::string, char> made = buildTree(root, data, size);

  std::vector<std::string> visits;
  auto walked = walkTree(root, [&](const std::string& path, const EntryInfo* info,
                                   const Error* incoming) -> Result<void> {
    if (incoming != nullptr || info == nullptr) std::abort();
    visits.push_back(path);
    return {};
  });
  if (!walked || visits.empty() || visits.front() != root) std::abort();
  if (visits.size() != made.size() + 1) std::abort();
  std::set<std::string> seen;
  for (size_t i = 1; i < visits.size(); ++i) {
    const std::string& path = visits[i];
    auto entry = made.find(path);
    if (entry == made.end() || !seen.insert(path).second) std::abort();
    const std::string parent = path.substr(0, path.rfind('/'));
    if (parent != root && made.at(parent) != 'd') std::abort();  // never below a link
    // The previous visit is the parent itself, or an earlier name of the same
    // parent (or something below one): names rise byte-wise within a directory.
    const std::string& previous = visits[i - 1];
    if (previous != parent) {
      if (!previous.starts_with(parent + "/")) std::abort();
      const std::string previousName = previous.substr(parent.size() + 1, previous.find('/', parent.size() + 1) -
                                                                              parent.size() - 1);
      if (!(previousName < path.substr(parent.size() + 1))) std::abort();
    }
  }

  if (!removeTree(root)) std::abort();
  struct stat gone;
  if (::lstat(root.c_str(), &gone) == 0) std::abort();
  return 0;
}
