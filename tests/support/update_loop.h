// Package clients that update over and over while a test changes what they
// are served, and what counts as a failed update.
#pragma once

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/apt_client.h"

namespace testing_support {

inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Lines apt prints for warnings and errors, and for a file it had to do
// without: from empty lists, every fetch from a sound archive succeeds.
inline std::vector<std::string> problems(const std::string& output) {
  std::vector<std::string> found;
  for (const std::string& line : linesOf(output)) {
    if (line.starts_with("W:") || line.starts_with("E:") || line.starts_with("Err:") || line.starts_with("Ign:")) {
      found.push_back(line);
    }
  }
  return found;
}

// No retries for the polling clients: one failed fetch is a failed update.
inline const std::string kStrictClient = "Acquire::Retries \"0\";\nAcquire::http::Timeout \"20\";\n";

// A client that updates in a loop of its own until stopped, bounded in count.
class UpdateLoop {
 public:
  explicit UpdateLoop(const AptClient& client)
      : thread_([this, &client] {
          for (int round = 0; round < 300 && !stop_; ++round) {
            Command update = client.updateFromEmptyLists();
            if (update.exitStatus != 0 || !problems(update.output).empty()) {
              failures_.push_back("exit status " + std::to_string(update.exitStatus) + ":\n" + update.output);
            }
            ++updates_;
          }
        }) {}
  ~UpdateLoop() { join(); }
  UpdateLoop(const UpdateLoop&) = delete;
  UpdateLoop& operator=(const UpdateLoop&) = delete;

  int updates() const { return updates_; }
  void join() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Read once joined.
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  std::atomic<bool> stop_ = false;
  std::atomic<int> updates_ = 0;
  std::vector<std::string> failures_;
  std::thread thread_;
};

}  // namespace testing_support
