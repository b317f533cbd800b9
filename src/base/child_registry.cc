#include "base/child_registry.h"

#include <signal.h>
#include <sys/wait.h>

#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

namespace {

// The children by process group. A pid stays listed until just before it is
// reaped: only then could it be reused.
struct ChildRegistry {
  std::mutex mutex;
  std::set<pid_t> groups;
  // Spawns under way: their children exist, or are about to, but are not
  // listed yet. A stop waits for them, so none can outlive it unseen.
  int spawning = 0;
  std::condition_variable spawnsEnded;
  bool stopping = false;
  std::function<void(pid_t)> spawnedHook;
};

ChildRegistry& childRegistry() {
  static ChildRegistry registry;
  return registry;
}

}  // namespace

SpawnTicket::SpawnTicket() {
  ChildRegistry& registry = childRegistry();
  std::lock_guard lock(registry.mutex);
  admitted_ = !registry.stopping;
  if (admitted_) ++registry.spawning;
}

SpawnTicket::~SpawnTicket() {
  if (admitted_) end(-1);
}

void SpawnTicket::end(pid_t pid) {
  assert(admitted_);
  ChildRegistry& registry = childRegistry();
  std::function<void(pid_t)> hook;
  if (pid > 0) {
    // Taken under the lock, called outside it: the hook may start a stop.
    std::lock_guard lock(registry.mutex);
    hook = registry.spawnedHook;
  }
  if (hook) hook(pid);
  {
    std::lock_guard lock(registry.mutex);
    if (pid > 0) {
      // Started while a stop was under way, which waits for this spawn:
      // ended here, it is ended before the stop returns.
      if (registry.stopping) ::kill(-pid, SIGKILL);
      registry.groups.insert(pid);
    }
    --registry.spawning;
  }
  registry.spawnsEnded.notify_all();
  admitted_ = false;
}

void unregisterChild(pid_t pid) {
  ChildRegistry& registry = childRegistry();
  std::lock_guard lock(registry.mutex);
  registry.groups.erase(pid);
}

void stopAllChildren() {
  ChildRegistry& registry = childRegistry();
  std::set<pid_t> stopped;
  {
    std::unique_lock lock(registry.mutex);
    registry.stopping = true;
    for (pid_t group : registry.groups) ::kill(-group, SIGKILL);
    // Each spawn under way ends its child as it lists it.
    registry.spawnsEnded.wait(lock, [&] { return registry.spawning == 0; });
    stopped = registry.groups;
  }
  // Each leader has ended once it can be waited for; the thread that started
  // it reaps it, and a leader it has reaped already gives ECHILD.
  for (pid_t leader : stopped) {
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  }
}

void setSpawnedHookForTesting(std::function<void(pid_t)> hook) {
  ChildRegistry& registry = childRegistry();
  std::lock_guard lock(registry.mutex);
  registry.spawnedHook = std::move(hook);
}
