#include "base/thread_limits.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/directory.h"
#include "base/file_io.h"

namespace {

// What glibc reserves for each malloc arena beyond the first.
constexpr size_t kArenaBytes = size_t{64} << 20;
// A thread's share of the address space: its stack and what it allocates
// (the read and digest blocks, the control archive's reader), with room to spare.
constexpr size_t kThreadAddressBytes = 4 * kThreadStackBytes;

// Descriptors one worker may hold at once: the package, its copy in memory,
// the pipes to and from its child while it starts, and room to spare.
constexpr size_t kDescriptorsEach = 8;
// Descriptors the rest of the run may open meanwhile: the index spools and
// directories, the scan cache and its journal, the checks of the published
// copies, the lock.
constexpr size_t kDescriptorsBeside = 32;

// More than any run needs, however many its cores: a soft limit raised no
// further than this keeps the kernel's descriptor table small.
constexpr rlim_t kMostDescriptors = 65536;

// How many entries a directory of /proc lists; none when unreadable.
std::optional<size_t> entryCount(const std::string& path) {
  auto directory = openAt(AT_FDCWD, path, O_RDONLY | O_DIRECTORY, 0, path);
  if (!directory) return std::nullopt;
  auto names = readDirectoryNames(std::move(*directory), path);
  if (!names) return std::nullopt;
  return names->size();
}

// The descriptors this process has open (the one reading them included).
std::optional<size_t> openDescriptorCount() { return entryCount("/proc/self/fd"); }

// The threads of this process, from its task directory; 1 when unreadable.
size_t ownThreadCount() { return std::max<size_t>(entryCount("/proc/self/task").value_or(1), 1); }

// The address space still free under a finite RLIMIT_AS; none without one.
std::optional<size_t> unmappedAddressBytes() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  // The first field of statm: the pages mapped now.
  auto statm = openFile("/proc/self/statm", O_RDONLY);
  if (!statm) return std::nullopt;
  std::array<char, 64> text{};
  ssize_t n;
  do {
    n = ::read(statm->get(), text.data(), text.size() - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  const size_t mapped = std::strtoull(text.data(), nullptr, 10) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return mapped < limit.rlim_cur ? static_cast<size_t>(limit.rlim_cur) - mapped : 0;
}

}  // namespace

void fitThreadsToLimits() {
  // The soft limit on descriptors is a default for programs that never ask
  // for more; the hard one is what this user may have. Workers are sized
  // by what it leaves (threadsWithinLimits).
  struct rlimit files;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, kMostDescriptors);
    static_cast<void>(::setrlimit(RLIMIT_NOFILE, &files));
  }
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) == 0) {
    if (::pthread_attr_setstacksize(&attributes, kThreadStackBytes) == 0) {
      static_cast<void>(::pthread_setattr_default_np(&attributes));
    }
    ::pthread_attr_destroy(&attributes);
  }
  // An arena that cannot be mapped is not fatal to glibc, but the attempts
  // and the arenas that do fit leave little for the heap itself.
  if (auto unmapped = unmappedAddressBytes()) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): called before any other thread exists.
    static_cast<void>(::mallopt(M_ARENA_MAX, static_cast<int>(std::max<size_t>(1, *unmapped / (4 * kArenaBytes)))));
  }
}

size_t threadsWithinLimits(size_t wanted, size_t childrenEach) {
  if (auto unmapped = unmappedAddressBytes()) wanted = std::min(wanted, *unmapped / 2 / kThreadAddressBytes);
  struct rlimit files;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    if (auto open = openDescriptorCount()) {
      const size_t used = *open + kDescriptorsBeside;
      // The caller's own work needs its share too.
      const size_t room = files.rlim_cur > used ? static_cast<size_t>(files.rlim_cur) - used : 0;
      wanted = std::min(wanted, room / kDescriptorsEach > 0 ? room / kDescriptorsEach - 1 : 0);
    }
  }
  struct rlimit limit;
  // The kernel does not hold root to the process limit.
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || ::geteuid() == 0) return wanted;
  const size_t used = ownThreadCount() + childrenEach;
  if (limit.rlim_cur <= used) return 0;
  return std::min(wanted, (static_cast<size_t>(limit.rlim_cur) - used) / (1 + childrenEach));
}
