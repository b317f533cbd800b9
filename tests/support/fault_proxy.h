// A forwarding HTTP/1.1 proxy on 127.0.0.1 for the object-store tests and
// the benchmark: the tool is pointed at it as its endpoint, it passes every
// request to the gateway unchanged (the Host header as the client sent it,
// which the request's signature covers), counts the requests, and injects
// on demand what a busy server and a bad network do: 503 SlowDown answers,
// connections reset before the answer or half-way through a body, delays.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace testing_support {

struct ProxiedRequest {
  std::string method;
  std::string path;   // the request target up to '?', percent-encoded as sent
  std::string query;  // what follows '?', or empty
  bool faulted = false;  // answered (or cut off) by an injected fault, not by the backend
};

enum class Fault {
  kSlowDown,      // 503 with an S3 SlowDown error body, the request not forwarded
  kReset,         // the connection reset once the request's head is read, no answer
  kResetMidBody,  // reset half-way through the request's body; for a request without
                  // one, forwarded and reset half-way through the answer
};

class FaultProxy {
 public:
  // Listens on a free port of 127.0.0.1 and forwards to 127.0.0.1:backendPort.
  [[nodiscard]] static Result<std::unique_ptr<FaultProxy>> start(int backendPort);
  // Stops accepting, ends every connection and joins its thread.
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string endpoint() const;

  // The next `requests` requests get the faults of `faults` in turn.
  void injectNext(int requests, std::vector<Fault> faults);
  // Every request for `period` from now gets the faults of `faults` in turn.
  void injectFor(std::chrono::milliseconds period, std::vector<Fault> faults);
  // Each request waits `delay` before it is forwarded or faulted.
  void setDelay(std::chrono::milliseconds delay);
  // Called in the connection's thread with each request once its head is
  // read, before it is forwarded or faulted: a test may stop the client here.
  void onRequest(std::function<void(const ProxiedRequest&)> observer);

  // Every request seen since the start or the last clearRequests().
  std::vector<ProxiedRequest> requests() const;
  // Those of `method` whose path starts with `pathPrefix`.
  int count(std::string_view method, std::string_view pathPrefix = "") const;
  void clearRequests();

 private:
  FaultProxy(UniqueFd listener, int port, int backendPort);
  void acceptLoop();
  void serve(UniqueFd client);
  // The fault for the request just read, if any; counts it.
  std::optional<Fault> record(ProxiedRequest request);

  UniqueFd listener_;
  int port_;
  int backendPort_;
  std::atomic<bool> stopping_ = false;

  mutable std::mutex mutex_;
  std::vector<ProxiedRequest> requests_;
  int nextFaulted_ = 0;
  std::vector<Fault> nextFaults_;
  std::chrono::steady_clock::time_point faultUntil_;
  std::vector<Fault> periodFaults_;
  size_t faultTurn_ = 0;
  std::chrono::milliseconds delay_{0};
  std::function<void(const ProxiedRequest&)> observer_;

  std::mutex threadsMutex_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace testing_support
