// The benchmark's object store: the tests' gateway (a one-node Ceph cluster
// on loopback) with the counting proxy in front, driven over standard input
// by bench/object-store.sh. Prints, once ready:
//   endpoint=http://127.0.0.1:PORT   (the proxy: point the tool and curl here)
//   access_key=...  secret_key=...   ready
// then answers one line each to:
//   bucket NAME   a new public bucket               -> "ok"
//   empty NAME    NAME removed with its objects, made anew -> "ok"
//   counts        the requests through the proxy since the last counts, by
//                 kind: "puts=N lists=N gets=N heads=N deletes=N posts=N"
// and stops the gateway at the end of its input or on SIGTERM, SIGINT or
// SIGHUP. What the fixture reports goes to standard error, never between
// the answers.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "support/fault_proxy.h"
#include "support/object_store.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

std::string counts(FaultProxy& proxy) {
  int puts = 0, lists = 0, gets = 0, heads = 0, deletes = 0, posts = 0;
  for (const ProxiedRequest& request : proxy.requests()) {
    // A listing is a GET of the bucket itself: "/bucket" or "/bucket/".
    const size_t second = request.path.find('/', 1);
    const bool ofBucket = second == std::string::npos || second + 1 == request.path.size();
    if (request.method == "PUT") ++puts;
    if (request.method == "GET") ++(ofBucket ? lists : gets);
    if (request.method == "HEAD") ++heads;
    if (request.method == "DELETE") ++deletes;
    if (request.method == "POST") ++posts;
  }
  proxy.clearRequests();
  return "puts=" + std::to_string(puts) + " lists=" + std::to_string(lists) + " gets=" + std::to_string(gets) +
         " heads=" + std::to_string(heads) + " deletes=" + std::to_string(deletes) + " posts=" + std::to_string(posts);
}

// The next line of standard input; none at its end or once a stop signal came.
std::optional<std::string> nextCommand(int signals, std::string& pending) {
  while (true) {
    if (const size_t end = pending.find('\n'); end != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      return line;
    }
    pollfd waiting[] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(waiting, 2, -1) < 0) continue;
    if (waiting[1].revents != 0) return std::nullopt;
    char block[4096];
    const ssize_t got = ::read(STDIN_FILENO, block, sizeof block);
    if (got <= 0) return std::nullopt;
    pending.append(block, static_cast<size_t>(got));
  }
}

}  // namespace

int main() {
  // The answers go to the standard output as it was; anything else written
  // there (the fixture's failure reports) to standard error.
  FILE* answers = ::fdopen(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3), "w");
  if (answers == nullptr || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
  sigset_t stops;
  sigemptyset(&stops);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, signal);
  if (::sigprocmask(SIG_BLOCK, &stops, nullptr) != 0) return 1;
  const int signals = ::signalfd(-1, &stops, SFD_CLOEXEC);
  if (signals < 0) return 1;
  auto answer = [&](const std::string& line) {
    std::fputs((line + "\n").c_str(), answers);
    std::fflush(answers);
  };

  std::string whyNot;
  ObjectStore* store = ObjectStore::shared(whyNot);
  if (store == nullptr) {
    std::cerr << "object store: " << (whyNot.empty() ? "the gateway did not start" : whyNot) << "\n";
    return 1;
  }
  const std::string& gateway = store->endpoint();
  // The cluster's configuration, in the scratch directory that names this
  // process as its owner.
  const std::string owners = shellOutput("grep -lx " + std::to_string(::getpid()) +
                                         " /tmp/mkaptrepo-s3-*/owner \"${TMPDIR:-/tmp}\"/mkaptrepo-s3-*/owner"
                                         " 2>/dev/null | head -n 1 || true");
  const std::string conf = owners.substr(0, owners.rfind('/')) + "/ceph.conf";
  auto proxy = FaultProxy::start(std::stoi(gateway.substr(gateway.rfind(':') + 1)));
  if (!proxy) {
    std::cerr << "object store: " << proxy.error().message << "\n";
    return 1;
  }
  answer("endpoint=" + (*proxy)->endpoint() + "\naccess_key=" + store->accessKey() +
         "\nsecret_key=" + store->secretKey() + "\nready");
  std::string pending;
  while (const std::optional<std::string> command = nextCommand(signals, pending)) {
    const std::string& line = *command;
    if (line.starts_with("bucket ")) {
      store->createPublicBucket(line.substr(7));
      answer("ok");
    } else if (line.starts_with("empty ")) {
      // Removed with its objects by the cluster's own tool, and made anew:
      // no request per object, no listing to page through, and the data
      // freed at once rather than by the garbage collector hours later (the
      // OSD keeps it in memory and stops writes once full).
      const std::string bucket = line.substr(6);
      shell("radosgw-admin -c " + shellQuote(conf) + " -n client.admin bucket rm --purge-objects --bypass-gc --bucket=" +
                shellQuote(bucket) + " >/dev/null 2>&1",
            false);
      store->createPublicBucket(bucket);
      answer("ok");
    } else if (line == "counts") {
      answer(counts(**proxy));
    } else {
      answer("unknown command");
    }
  }
  return 0;
}
