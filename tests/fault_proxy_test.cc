// The fault-injecting proxy of the object-store tests, in front of a backend
// that echoes what it received, with curl as the client: what it forwards
// arrives unchanged, what it counts is what was sent, and each fault is what
// a client sees from a busy server or a bad network.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "support/fault_proxy.h"
#include "support/object_store.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

// The echoing backend, ended with the test.
class EchoServer {
 public:
  // Returns once the backend has printed its port or the wait has given up. In the second case
  // port_ stays 0, which the fixture's SetUp checks.
  explicit EchoServer(const TempDir& scratch) {
    const std::string log = scratch / "echo.log";
    const std::string script = MKAPTREPO_SOURCE_DIR "/tests/support/echo_http_server.py";
    pid_ = spawnAsShellWould({"python3", script, "300"}, [&](posix_spawn_file_actions_t* actions) {
      posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    });
    eventually([&] {
      const std::string printed = readFile(log);
      // The newline shows that the line is complete: a read in the middle of the write could find
      // "port 41" of "port 41234" and take 41 for the port.
      if (printed.starts_with("port ") && printed.find('\n') != std::string::npos) {
        port_ = std::stoi(printed.substr(5));
      }
      return port_ > 0;
    });
  }
  ~EchoServer() {
    ::kill(pid_, SIGTERM);
    // Reaps the child, so that no zombie is left and its log is no longer written when the scratch
    // directory goes.
    waitFor(pid_);
  }
  // A copy would signal and wait for the same process a second time.
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The exit status and the HTTP status are kept apart because they can disagree: an answer cut off
// in its body has "200" and a failed curl.
struct CurlRun {
  int exitStatus;
  std::string status;  // the HTTP status, "000" for none
  std::string body;
};

// Each test gets its own backend and its own proxy in front of it, so counts and pending faults do
// not carry over.
class FaultProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, which would otherwise use a
    // null proxy_.
    ASSERT_GT(backend_.port(), 0) << "the echoing backend did not start";
    auto started = FaultProxy::start(backend_.port());
    ASSERT_OK(started);
    proxy_ = std::move(*started);
  }

  // curl with `options` on `target` (a path) through the proxy; `name`
  // keeps the files of runs at the same time apart.
  CurlRun curl(const std::string& options, const std::string& target, const std::string& name = "curl") {
    // `options` goes into the shell command unquoted, so it can hold several words or a
    // redirection such as "-T - < file"; callers quote the paths in it. The old body is removed
    // first, because curl may create no file when nothing arrives, and an earlier answer would
    // then be read as this one.
    const std::string body = scratch_ / (name + ".body");
    const std::string status = scratch_ / (name + ".status");
    ::unlink(body.c_str());
    const int exitStatus = shell("curl -sS -m 20 -o " + shellQuote(body) + " -w '%{http_code}' " + options + " " +
                                     shellQuote(proxy_->endpoint() + target) + " > " + shellQuote(status) + " 2>/dev/null",
                                 false);
    return {exitStatus, readFile(status).substr(0, 3), readFile(body)};
  }

  // The requests the backend received, its probes left out.
  int backendSeen() {
    // The probe passes through the proxy like other requests: it is recorded there and would use
    // up a pending fault, so call this only when none is waiting.
    const CurlRun probe = curl("", "/seen", "probe");
    std::istringstream words(probe.body);
    std::string word;
    for (int field = 0; field < 6; ++field) words >> word;
    // The sixth word of the echo is the backend's running count. If it says 5 and this is the
    // third probe, the result is 2.
    return std::stoi(word) - ++probes_;
  }

  TempDir scratch_;
  // Declared after scratch_, which holds its log, and before proxy_, which forwards to it.
  // Destruction runs in reverse: proxy, backend, directory.
  EchoServer backend_{scratch_};
  std::unique_ptr<FaultProxy> proxy_;
  // Atomic because an observer may call backendSeen() while the test's own thread is waiting in
  // curl.
  std::atomic<int> probes_ = 0;
};

std::string sha256Of(const std::string& path) {
  // cut leaves the digest and a newline; the first 64 characters are the digest alone.
  return shellOutput("sha256sum " + shellQuote(path) + " | cut -d' ' -f1").substr(0, 64);
}

TEST_F(FaultProxyTest, ForwardsRequestsUnchangedAndCountsThem) {
  const std::string upload = scratch_ / "upload";
  writeFile(upload, std::string(300000, 'u'));
  // The proxy's port, not the backend's: the echo must show the Host header as the client sent it.
  const std::string host = "127.0.0.1:" + std::to_string(proxy_->port());
  const std::string uploaded = std::to_string(300000) + " " + sha256Of(upload);
  // An empty "Expect:" stops curl from waiting for a go-ahead before the body, and "-T -" reads a
  // body of unknown length, which curl sends chunked. The head has no body to compare, so its
  // expectation is empty.
  struct Case {
    std::string name, options, target, wantBody;
  } cases[] = {
      {"a body by length", "-H 'Expect:' -T " + shellQuote(upload), "/bucket/pool/a.deb",
       "PUT /bucket/pool/a.deb " + host + " " + uploaded},
      {"a chunked body", "-T - < " + shellQuote(upload), "/bucket/pool/b.deb",
       "PUT /bucket/pool/b.deb " + host + " " + uploaded},
      {"a body sent once the server asks", "-H 'Expect: 100-continue' -T " + shellQuote(upload),
       "/bucket/dists/c?partNumber=1&uploadId=x", "PUT /bucket/dists/c?partNumber=1&uploadId=x " + host + " " + uploaded},
      {"a listing", "", "/bucket?list-type=2&prefix=dists%2F", "GET /bucket?list-type=2&prefix=dists%2F " + host + " 0"},
      {"a deletion", "-X DELETE", "/bucket/pool/a.deb", "DELETE /bucket/pool/a.deb " + host + " 0"},
      {"a head", "-I", "/bucket/pool/b.deb", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CurlRun run = curl(c.options, c.target);
    EXPECT_EQ(run.exitStatus, 0) << run.status;
    EXPECT_EQ(run.status, "200");
    if (!c.wantBody.empty()) {
      // The added space ends the last expected field, so a length of 0 cannot match a longer
      // number; what follows it is not compared.
      EXPECT_TRUE(run.body.starts_with(c.wantBody + " ")) << run.body;
    }
  }
  const CurlRun length = curl("", "/bytes/3000000");
  const CurlRun chunked = curl("", "/bytes/3000000?chunked");
  EXPECT_EQ(length.body, chunked.body);
  EXPECT_EQ(length.body.size(), 3000000u);

  // The six rows and the two downloads make 3 PUT, 3 GET, 1 DELETE and 1 HEAD, 8 in all; the third
  // PUT goes to dists/ and so is outside the pool/ prefix.
  EXPECT_EQ(proxy_->count("PUT"), 3);
  EXPECT_EQ(proxy_->count("PUT", "/bucket/pool/"), 2);
  EXPECT_EQ(proxy_->count("GET"), 3);
  EXPECT_EQ(proxy_->count("DELETE", "/bucket/pool/a.deb"), 1);
  EXPECT_EQ(proxy_->count("HEAD"), 1);
  const std::vector<ProxiedRequest> seen = proxy_->requests();
  ASSERT_EQ(seen.size(), 8u);
  // Requests are recorded in order of arrival, so index 2 is the third row; its query is kept
  // apart from its path.
  EXPECT_EQ(seen[2].path, "/bucket/dists/c");
  EXPECT_EQ(seen[2].query, "partNumber=1&uploadId=x");
  proxy_->clearRequests();
  EXPECT_EQ(proxy_->count("PUT"), 0);
}

TEST_F(FaultProxyTest, KeepsAConnectionAliveAcrossRequests) {
  // Two requests on one connection, the second after the backend answered
  // the first: one connection made, both answered.
  const std::string written =
      shellOutput("curl -sS -m 20 -o /dev/null -o /dev/null -w '%{http_code} %{num_connects}\\n' " +
                  shellQuote(proxy_->endpoint() + "/one") + " " + shellQuote(proxy_->endpoint() + "/two"));
  // num_connects counts the connections newly made for a transfer: 1 for the first, 0 for the
  // second, which reused it.
  EXPECT_EQ(written, "200 1\n200 0\n");
  EXPECT_EQ(proxy_->count("GET"), 2);
}

TEST_F(FaultProxyTest, EachFaultIsWhatTheClientSees) {
  const std::string upload = scratch_ / "upload";
  writeFile(upload, std::string(200000, 'f'));
  // kResetMidBody cuts whichever body there is. With an upload the request breaks before an
  // answer, giving "000"; without one the request is forwarded and the answer breaks after its
  // "200".
  struct Case {
    std::string name;
    Fault fault;
    std::string options, target;
    std::string wantStatus;
    bool reachesBackend;
  } cases[] = {
      {"slow down, a body sent", Fault::kSlowDown, "-H 'Expect:' -T " + shellQuote(upload), "/bucket/k", "503", false},
      {"slow down, a body not yet sent", Fault::kSlowDown, "-H 'Expect: 100-continue' -T " + shellQuote(upload),
       "/bucket/k", "503", false},
      {"slow down, no body", Fault::kSlowDown, "", "/bucket/k", "503", false},
      {"reset before the answer", Fault::kReset, "", "/bucket/k", "000", false},
      {"reset in the request's body", Fault::kResetMidBody, "-H 'Expect:' -T " + shellQuote(upload), "/bucket/k", "000", false},
      {"reset in the answer's body", Fault::kResetMidBody, "", "/bytes/200000", "200", true},
      {"reset in a chunked answer", Fault::kResetMidBody, "", "/bytes/200000?chunked", "200", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before injectNext(), or this probe would take the fault meant for the request
    // below.
    const int before = backendSeen();
    proxy_->injectNext(1, {c.fault});
    const CurlRun run = curl(c.options, c.target);
    // curl reports an answer of 503 as a success, a cut-off exchange not.
    EXPECT_EQ(run.exitStatus != 0, c.wantStatus != "503") << run.exitStatus;
    EXPECT_EQ(run.status, c.wantStatus);
    if (c.fault == Fault::kSlowDown) {
      EXPECT_NE(run.body.find("<Code>SlowDown</Code>"), std::string::npos) << run.body;
    } else if (c.wantStatus == "200") {
      // Shorter than the 200000 bytes asked for: the status arrived, but the body was cut.
      EXPECT_LT(run.body.size(), 200000u);
    }
    EXPECT_EQ(backendSeen() - before, c.reachesBackend ? 1 : 0);
    // Has to follow the backendSeen() call above, whose probe is now the last request recorded.
    EXPECT_TRUE(proxy_->requests().back().faulted == false);  // the probe after it
  }
}

TEST_F(FaultProxyTest, FaultsGoToTheNextRequestsInTurnOrForAPeriod) {
  // Three faults from a list of two: the list starts again, giving 503, reset, 503, and the fourth
  // request passes.
  proxy_->injectNext(3, {Fault::kSlowDown, Fault::kReset});
  std::vector<std::string> statuses;
  for (int request = 0; request < 4; ++request) statuses.push_back(curl("", "/k").status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"503", "000", "503", "200"}));

  proxy_->injectFor(std::chrono::milliseconds(500), {Fault::kSlowDown});
  EXPECT_EQ(curl("", "/k").status, "503");
  // 100 ms longer than the period, so that the fault has surely run out.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(curl("", "/k").status, "200");

  std::vector<bool> faulted;
  for (const ProxiedRequest& request : proxy_->requests()) faulted.push_back(request.faulted);
  // Faulted requests are recorded too. No probe is made in this test, so the six entries are
  // exactly the four requests and the two after them.
  EXPECT_EQ(faulted, (std::vector<bool>{true, true, true, false, true, false}));
}

TEST_F(FaultProxyTest, AnObserverSeesARequestBeforeItIsForwarded) {
  // -1 is no possible count, so the comparison at the end also fails if the observer was never
  // called.
  std::atomic<int> backendBefore = -1;
  proxy_->onRequest([&](const ProxiedRequest& request) {
    // Limited to PUT because backendSeen() itself sends a GET through this proxy; probing on that
    // as well would never end.
    if (request.method == "PUT") backendBefore = backendSeen();
  });
  const int before = backendSeen();
  const CurlRun put = curl("-X PUT -d x", "/bucket/k");
  EXPECT_EQ(put.status, "200");
  EXPECT_EQ(backendBefore, before);
}

// In front of the real gateway: signed requests pass (the signature covers
// the Host header the proxy leaves as the client sent it), and a request
// answered by a fault never reaches the bucket.
TEST(FaultProxyGatewayTest, SignedRequestsPassAndFaultedOnesNeverArrive) {
  ObjectStore* store = nullptr;
  MKAPTREPO_REQUIRE_OBJECT_STORE(store);
  store->createPublicBucket("proxied");
  const int gatewayPort = std::stoi(store->endpoint().substr(store->endpoint().rfind(':') + 1));
  auto started = FaultProxy::start(gatewayPort);
  ASSERT_OK(started);
  FaultProxy& proxy = **started;
  TempDir scratch;
  writeFile(scratch / "body", std::string(100000, 'g'));
  auto put = [&](const std::string& key) {
    // UNSIGNED-PAYLOAD leaves the body out of the signature, while the Host header stays in it.
    // "|| true" lets a cut connection still yield the code curl printed.
    return shellOutput("curl -s -m 20 -o /dev/null -w '%{http_code}' --aws-sigv4 aws:amz:us-east-1:s3 --user " +
                       shellQuote(store->accessKey() + ":" + store->secretKey()) +
                       " -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' -T " + shellQuote(scratch / "body") + " " +
                       shellQuote(proxy.endpoint() + "/proxied/" + key) + " || true");
  };
  EXPECT_EQ(put("kept"), "200");
  // One fault for each of the three uploads that follow, used in the order of the calls.
  proxy.injectNext(3, {Fault::kSlowDown, Fault::kReset, Fault::kResetMidBody});
  EXPECT_EQ(put("slowed"), "503");
  EXPECT_EQ(put("reset"), "000");
  // curl asks before sending a body this size: the gateway's "100" is the
  // last answer it saw.
  EXPECT_EQ(put("cut"), "100");
  EXPECT_EQ(store->keys("proxied"), std::vector<std::string>{"kept"});
  // Read from the gateway directly, past the proxy, to show that the stored object is whole.
  EXPECT_EQ(store->anonymousGet("/proxied/kept").body, std::string(100000, 'g'));
  // Counts the faulted uploads as well as the one that was stored.
  EXPECT_EQ(proxy.count("PUT", "/proxied/"), 4);
}

}  // namespace
