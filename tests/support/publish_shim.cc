// Preloaded into the tool (LD_PRELOAD) to put it on a file system it cannot
// otherwise be given, or to stop it at an exact step of the publish.
// PUBLISH_SHIM says what to do:
//   no-rename-flags      renameat2 with flags fails as on a file system that
//                        has none of them (NFS, for one): the kernel's own
//                        checks first (EEXIST for RENAME_NOREPLACE over a
//                        name, ENOENT for RENAME_EXCHANGE with a missing
//                        one), then EINVAL
//   stop-after-exchange  a successful RENAME_EXCHANGE is followed by a
//                        SIGTERM to the process, taken in before the call
//                        returns
//   stop-at-flush        syncfs sends the process a SIGTERM and waits until
//                        the tool has taken it in, before the flush
// Each call it acts on is noted as a line in the file PUBLISH_SHIM_LOG, so
// that a test can tell the shim was there at all.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool modeIs(const char* mode) {
  const char* wanted = std::getenv("PUBLISH_SHIM");
  return wanted != nullptr && std::strcmp(wanted, mode) == 0;
}

void note(const std::string& line) {
  const char* path = std::getenv("PUBLISH_SHIM_LOG");
  if (path == nullptr) return;
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) < 0) {
    // A test that finds no line says so.
  }
  ::close(fd);
}

// Polls `done` every millisecond for at most 10 s.
template <typename Condition>
void waitUntil(Condition done) {
  const timespec pause = {0, 1'000'000};
  for (int tries = 0; tries < 10'000 && !done(); ++tries) ::nanosleep(&pause, nullptr);
}

// The signal is blocked in every thread of the tool and read from a
// signalfd: it is taken in once it is no longer pending.
void stopAndWaitForTheWatch() {
  ::kill(::getpid(), SIGTERM);
  waitUntil([] {
    sigset_t pending;
    return ::sigpending(&pending) == 0 && sigismember(&pending, SIGTERM) == 0;
  });
}

bool existsAt(int dirFd, const char* name) {
  struct stat status;
  return ::fstatat(dirFd, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

extern "C" int renameat2(int oldDirFd, const char* oldName, int newDirFd, const char* newName, unsigned int flags) {
  using Real = int (*)(int, const char*, int, const char*, unsigned int);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "renameat2"));
  if (flags != 0 && modeIs("no-rename-flags")) {
    const bool present = existsAt(newDirFd, newName);
    int err = EINVAL;
    if ((flags & RENAME_NOREPLACE) != 0 && present) err = EEXIST;
    if ((flags & RENAME_EXCHANGE) != 0 && !present) err = ENOENT;
    const char* errName = err == EEXIST ? "EEXIST" : err == ENOENT ? "ENOENT" : "EINVAL";
    note(std::string("renameat2 ") + newName + ((flags & RENAME_EXCHANGE) != 0 ? " exchange" : " noreplace") +
         ": " + errName);
    errno = err;
    return -1;
  }
  const int renamed = real(oldDirFd, oldName, newDirFd, newName, flags);
  if (renamed == 0 && (flags & RENAME_EXCHANGE) != 0 && modeIs("stop-after-exchange")) {
    note(std::string("renameat2 ") + newName + " exchange: stopped after it");
    stopAndWaitForTheWatch();
  }
  return renamed;
}

extern "C" int syncfs(int fd) {
  using Real = int (*)(int);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "syncfs"));
  if (modeIs("stop-at-flush")) {
    note("syncfs: stopped before it");
    // The watch takes the stop in, then closes the gate and ends the children
    // in a few steps of its own: the flush goes on once it surely has, and
    // the run, which may publish nothing any more, takes its tree back.
    stopAndWaitForTheWatch();
    const timespec settle = {0, 200'000'000};
    ::nanosleep(&settle, nullptr);
  }
  return real(fd);
}
