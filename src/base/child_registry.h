// The children started and not reaped yet, so that a run stopped by a signal
// can end them all from another thread, and refuse to start any more.
#pragma once

#include <functional>

#include <sys/types.h>

// One spawn, from before posix_spawn to the listing of the child it made. A
// ticket is refused once a stop has begun: a child started then could
// outlive the run. While an admitted ticket is held, a stop waits for it.
class SpawnTicket {
 public:
  SpawnTicket();
  SpawnTicket(const SpawnTicket&) = delete;
  SpawnTicket& operator=(const SpawnTicket&) = delete;
  // Ends a spawn that made no child.
  ~SpawnTicket();

  bool admitted() const { return admitted_; }

  // Lists the child, a process-group leader, and ends the spawn. A child
  // listed while a stop is under way is killed with its group here, so it
  // has ended before the stop returns. Called once, on an admitted ticket.
  void end(pid_t pid);

 private:
  bool admitted_ = false;
};

// Takes the child off the list. Called just before it is reaped: after that
// its pid may be reused, and a stop must not signal that group.
void unregisterChild(pid_t pid);

// For a run stopped by a signal, from any thread: kills every listed child
// with its whole process group and returns once each of those has ended,
// those whose spawn was under way included. From then on every ticket is
// refused. Reaping stays with the threads that started the children.
void stopAllChildren();

// Test only: `hook` runs in the spawning thread between the start of each
// child and its listing (SpawnTicket::end), so a test can place a stop
// exactly there. Set it while no spawn is under way; an empty one removes it.
void setSpawnedHookForTesting(std::function<void(pid_t)> hook);
