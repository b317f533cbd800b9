/*
 * Runs a small threaded HTTP/1.1 forwarder: one thread accepts, and each client connection gets
 * its own thread in serve(), which loops over the requests of that connection. A request's head is
 * read whole, recorded and matched with a fault by record(), then head and body are streamed to a
 * backend connection that is reused between requests, and the answer is streamed back the same
 * way. Bytes read too far wait in a Peer's `pending`, so heads and bodies must be consumed
 * strictly in order. The request log and fault settings are shared between threads under `mutex_`;
 * `stopping_` is polled by the waiting loops so that the destructor can join the threads.
 */
#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/text.h"

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// A connection that says nothing for this long is dropped.
constexpr std::chrono::seconds kIdleBound{120};
// How often a blocked read or accept looks whether the proxy is stopping.
constexpr int kPollMilliseconds = 100;
// Bounds what may pile up while the end of a head, a chunk-size line or a trailer line is still
// being looked for.
constexpr size_t kMaxHeadBytes = 64 * 1024;

// One side of a connection: its socket and what was read from it but not
// yet passed on.
struct Peer {
  UniqueFd fd;
  std::string pending;
};

// `raw` is what gets forwarded, so the peer sees the bytes as they came; the parsed parts serve
// only the proxy's own decisions.
struct MessageHead {
  std::string raw;  // as read, the blank line included
  std::string startLine;
  std::vector<std::pair<std::string, std::string>> fields;

  // The first field of that name wins. The pointer refers into `fields` and is good only as long
  // as this head is.
  const std::string* field(std::string_view name) const {
    for (const auto& [fieldName, value] : fields) {
      if (equalsIgnoringAsciiCase(fieldName, name)) return &value;
    }
    return nullptr;
  }
  // The whole value must match, case ignored; an absent field counts as no match.
  bool has(std::string_view name, std::string_view value) const {
    const std::string* found = field(name);
    return found != nullptr && equalsIgnoringAsciiCase(*found, value);
  }
};

// How a body is framed, by the rules of HTTP/1.1.
struct BodyFrame {
  enum Kind { kNone, kLength, kChunked, kUntilClose } kind = kNone;
  // Set for kLength, where it is above zero: a Content-Length of 0 is turned into kNone.
  size_t length = 0;
};

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

// send() may take only part of the bytes, so this goes on until nothing is left; false means the
// connection is lost, possibly after some bytes went out.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole test process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// Reads more into `peer.pending`: false at the end of the stream, on an
// error, once idle too long, or when the proxy stops.
bool fill(Peer& peer, const std::atomic<bool>& stopping) {
  // The bound starts anew with each call, so a slow transfer lasts as long as it likes while every
  // block arrives in time.
  const Clock::time_point idleEnd = Clock::now() + kIdleBound;
  while (!stopping && Clock::now() < idleEnd) {
    pollfd waiting{peer.fd.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, kPollMilliseconds);
    if (ready < 0 && errno != EINTR) return false;
    // A timeout or an interrupted poll only leads back to the loop's condition, where `stopping`
    // and the idle bound are looked at.
    if (ready <= 0) continue;
    char block[16384];
    const ssize_t got = ::recv(peer.fd.get(), block, sizeof block, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    peer.pending.append(block, static_cast<size_t>(got));
    return true;
  }
  return false;
}

// Takes one head off the front of `peer.pending`, reading more as needed. Nothing is returned when
// the peer ends, stops sending or sends a line without a colon.
std::optional<MessageHead> readHead(Peer& peer, const std::atomic<bool>& stopping) {
  size_t end;
  while ((end = peer.pending.find("\r\n\r\n")) == std::string::npos) {
    if (peer.pending.size() > kMaxHeadBytes || !fill(peer, stopping)) return std::nullopt;
  }
  MessageHead head;
  // The 4 is the length of "\r\n\r\n". What follows it, the start of the body or the next message,
  // stays in `pending`.
  head.raw = peer.pending.substr(0, end + 4);
  peer.pending.erase(0, end + 4);
  size_t lineStart = 0;
  // Ends at the empty line, where the next "\r\n" is found right at lineStart. For "GET /
  // HTTP/1.1\r\nHost: a\r\n\r\n" the lines end at 14 and 23, then the search from 25 finds 25. As
  // raw ends with a blank line, find() cannot come back empty-handed.
  for (size_t lineEnd; (lineEnd = head.raw.find("\r\n", lineStart)) != lineStart; lineStart = lineEnd + 2) {
    const std::string_view line(head.raw.data() + lineStart, lineEnd - lineStart);
    if (lineStart == 0) {
      head.startLine = line;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    head.fields.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
  }
  return head;
}

// Chunked coding goes before Content-Length, as HTTP/1.1 rules. A request with neither has no
// body, unlike an answer; an unreadable length gives nullopt, since the end of the body would be
// unknown.
std::optional<BodyFrame> requestFrame(const MessageHead& head) {
  if (head.has("Transfer-Encoding", "chunked")) return BodyFrame{BodyFrame::kChunked};
  if (const std::string* length = head.field("Content-Length")) {
    const auto bytes = wholeNumber<size_t>(*length);
    if (!bytes) return std::nullopt;
    return BodyFrame{*bytes == 0 ? BodyFrame::kNone : BodyFrame::kLength, *bytes};
  }
  return BodyFrame{};
}

// Gives 0 for a line without a readable status, which serve() then takes for a final answer as it
// lies outside 100 to 199.
int statusOf(const MessageHead& response) {
  // "HTTP/1.1 200 OK"
  const size_t blank = response.startLine.find(' ');
  if (blank == std::string::npos) return 0;
  // In "HTTP/1.1 200 OK" the blank is at 8, so the three characters from 9 on are "200".
  return wholeNumber<int>(response.startLine.substr(blank + 1, 3)).value_or(0);
}

// The request's method is needed because an answer to HEAD may carry the Content-Length of a body
// that never comes; waiting for it would hang the connection. The same goes for 1xx, 204 and 304.
std::optional<BodyFrame> responseFrame(const MessageHead& response, std::string_view requestMethod) {
  const int status = statusOf(response);
  if (requestMethod == "HEAD" || (status >= 100 && status < 200) || status == 204 || status == 304) {
    return BodyFrame{};
  }
  if (response.has("Transfer-Encoding", "chunked")) return BodyFrame{BodyFrame::kChunked};
  if (const std::string* length = response.field("Content-Length")) {
    const auto bytes = wholeNumber<size_t>(*length);
    if (!bytes) return std::nullopt;
    return BodyFrame{*bytes == 0 ? BodyFrame::kNone : BodyFrame::kLength, *bytes};
  }
  return BodyFrame{BodyFrame::kUntilClose};
}

// kBudgetSpent is a cut made on purpose, kFailed a lost peer, a stop or broken framing. For a
// request body or the final answer, serve() resets the client on either.
enum class Relay { kDone, kBudgetSpent, kFailed };

// Passes `count` bytes from `from` to `to` (none to `to` when it is -1),
// stopping early once `budget` bytes went through.
Relay relayBytes(Peer& from, int to, size_t count, size_t& budget, const std::atomic<bool>& stopping) {
  while (count > 0) {
    if (from.pending.empty() && !fill(from, stopping)) return Relay::kFailed;
    // With 1000 bytes to pass, a budget of 500 and 300 pending, the steps are 300 and then at most
    // 200, after which the budget is spent.
    const size_t step = std::min({count, from.pending.size(), budget});
    if (to >= 0 && !sendAll(to, std::string_view(from.pending).substr(0, step))) return Relay::kFailed;
    from.pending.erase(0, step);
    count -= step;
    budget -= step;
    // Tested before `count` is looked at again, so a body exactly as long as the budget also
    // reports kBudgetSpent.
    if (budget == 0) return Relay::kBudgetSpent;
  }
  return Relay::kDone;
}

// Passes one line on with its "\r\n" and returns it without, so an empty string means a blank
// line. These bytes are not charged to any budget.
std::optional<std::string> relayLine(Peer& from, int to, const std::atomic<bool>& stopping) {
  size_t end;
  while ((end = from.pending.find("\r\n")) == std::string::npos) {
    if (from.pending.size() > kMaxHeadBytes || !fill(from, stopping)) return std::nullopt;
  }
  std::string line = from.pending.substr(0, end);
  if (to >= 0 && !sendAll(to, from.pending.substr(0, end + 2))) return std::nullopt;
  from.pending.erase(0, end + 2);
  return line;
}

// Passes a body framed as `frame`; -1 for `to` reads it and drops it.
Relay relayBody(Peer& from, int to, const BodyFrame& frame, size_t budget, const std::atomic<bool>& stopping) {
  switch (frame.kind) {
    case BodyFrame::kNone:
      return Relay::kDone;
    case BodyFrame::kLength:
      return relayBytes(from, to, frame.length, budget, stopping);
    case BodyFrame::kUntilClose:
      while (true) {
        // Here the end of the stream is the end of the body, so a fill() that brings nothing is
        // success and not a failure.
        if (from.pending.empty() && !fill(from, stopping)) return Relay::kDone;
        const Relay step = relayBytes(from, to, from.pending.size(), budget, stopping);
        if (step != Relay::kDone) return step;
      }
    case BodyFrame::kChunked:
      while (true) {
        const std::optional<std::string> sizeLine = relayLine(from, to, stopping);
        if (!sizeLine) return Relay::kFailed;
        // A chunk size may be followed by extensions: "1a;name=x" leaves "1a", which is 26 bytes.
        const std::string digits = trimmed(sizeLine->substr(0, sizeLine->find(';')));
        size_t chunk = 0;
        const char* digitsEnd = digits.data() + digits.size();
        const auto [parsedTo, error] = std::from_chars(digits.data(), digitsEnd, chunk, 16);
        // parsedTo must reach the end, or "1g" would pass as 1; a size too large for size_t comes
        // back as an error.
        if (digits.empty() || error != std::errc() || parsedTo != digitsEnd) return Relay::kFailed;
        if (chunk == 0) {
          // The trailer section, up to its blank line.
          while (true) {
            const std::optional<std::string> trailer = relayLine(from, to, stopping);
            if (!trailer) return Relay::kFailed;
            if (trailer->empty()) return Relay::kDone;
          }
        }
        // relayBytes() lowers `budget` by reference, so the limit covers the data of all chunks
        // together and not each one.
        const Relay data = relayBytes(from, to, chunk, budget, stopping);
        if (data != Relay::kDone) return data;
        // The data of a chunk is followed by a bare "\r\n"; other text there means that the
        // framing was lost.
        const std::optional<std::string> end = relayLine(from, to, stopping);
        if (!end || !end->empty()) return Relay::kFailed;
      }
  }
  return Relay::kFailed;
}

// Half the body, or a little of a body of unknown length.
size_t halfOf(const BodyFrame& frame) { return frame.kind == BodyFrame::kLength ? frame.length / 2 : 512; }

// Closes with a reset rather than an orderly end: the peer reads ECONNRESET.
void resetConnection(UniqueFd& fd) {
  // Lingering switched on with a time of zero makes close() drop unsent data and send RST.
  const linger abort{1, 0};
  static_cast<void>(::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort));
  fd.reset();
}

// Whether the backend ended an idle kept-alive connection: a request sent
// on it would fail for no fault of the client's.
bool closedByPeer(const Peer& peer) {
  pollfd waiting{peer.fd.get(), POLLIN, 0};
  // No event at once means the connection is idle and still open.
  if (::poll(&waiting, 1, 0) == 0) return false;
  char probe;
  // Peeking leaves a waiting byte for the next read. 0 is the peer's orderly end, a negative
  // result an error; both count as closed.
  return ::recv(peer.fd.get(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

UniqueFd connectTo(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) return UniqueFd();
  }
  return fd;
}

std::string slowDownAnswer() {
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message>"
      "<RequestId>fault-proxy</RequestId></Error>";
  // The length is taken from the body, so its text may be edited freely. "Connection: close"
  // matches serve(), which returns after sending this.
  return "HTTP/1.1 503 Slow Down\r\nContent-Type: application/xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

Result<std::unique_ptr<FaultProxy>> FaultProxy::start(int backendPort) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return std::unexpected(osError("socket", errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port, which getsockname() reads back below.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(osError("bind", "127.0.0.1", errno));
  }
  if (::listen(listener.get(), 128) != 0) return std::unexpected(osError("listen", "127.0.0.1", errno));
  socklen_t length = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(osError("getsockname", errno));
  }
  std::unique_ptr<FaultProxy> proxy(new FaultProxy(std::move(listener), ntohs(address.sin_port), backendPort));
  // Started only once the object is complete. The raw pointer stays good because the destructor
  // joins this thread.
  proxy->acceptor_ = std::thread([raw = proxy.get()] { raw->acceptLoop(); });
  return proxy;
}

FaultProxy::FaultProxy(UniqueFd listener, int port, int backendPort)
    : listener_(std::move(listener)), port_(port), backendPort_(backendPort) {}

FaultProxy::~FaultProxy() {
  stopping_ = true;
  // The acceptor goes first: once it is joined, nothing adds to `connections_` any more. Holding
  // the lock during the joins cannot deadlock, as serving threads never take threadsMutex_.
  if (acceptor_.joinable()) acceptor_.join();
  const std::lock_guard<std::mutex> lock(threadsMutex_);
  for (std::thread& connection : connections_) connection.join();
}

std::string FaultProxy::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FaultProxy::injectNext(int requests, std::vector<Fault> faults) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // An empty list must give a count of 0, or record() would take a remainder by zero. A new call
  // replaces what was left of the last one.
  nextFaulted_ = faults.empty() ? 0 : requests;
  nextFaults_ = std::move(faults);
  faultTurn_ = 0;
}

void FaultProxy::injectFor(std::chrono::milliseconds period, std::vector<Fault> faults) {
  const std::lock_guard<std::mutex> lock(mutex_);
  faultUntil_ = Clock::now() + period;
  periodFaults_ = std::move(faults);
  // Both lists share this turn, so setting either one starts both from their first fault.
  faultTurn_ = 0;
}

void FaultProxy::setDelay(std::chrono::milliseconds delay) {
  const std::lock_guard<std::mutex> lock(mutex_);
  delay_ = delay;
}

void FaultProxy::onRequest(std::function<void(const ProxiedRequest&)> observer) {
  const std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

std::vector<ProxiedRequest> FaultProxy::requests() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

int FaultProxy::count(std::string_view method, std::string_view pathPrefix) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(std::count_if(requests_.begin(), requests_.end(), [&](const ProxiedRequest& request) {
    return request.method == method && request.path.starts_with(pathPrefix);
  }));
}

void FaultProxy::clearRequests() {
  const std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

// Runs the observer, then the delay, and only then picks the fault and logs the request. Counts
// asked for by the observer therefore do not yet include this request, and faults it injects can
// already hit it.
std::optional<Fault> FaultProxy::record(ProxiedRequest request) {
  std::function<void(const ProxiedRequest&)> observer;
  std::chrono::milliseconds delay;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    observer = observer_;
    delay = delay_;
  }
  // Outside the lock: the observer may ask for the counts.
  if (observer) observer(request);
  // Slept without the lock, so delayed connections wait side by side and not one after the other.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  const std::lock_guard<std::mutex> lock(mutex_);
  std::optional<Fault> fault;
  // Counted faults go before timed ones. With 3 requests and the faults kSlowDown, kReset, the
  // turns 0, 1, 2 give kSlowDown, kReset, kSlowDown.
  if (nextFaulted_ > 0) {
    --nextFaulted_;
    fault = nextFaults_[faultTurn_++ % nextFaults_.size()];
  } else if (!periodFaults_.empty() && Clock::now() < faultUntil_) {
    fault = periodFaults_[faultTurn_++ % periodFaults_.size()];
  }
  request.faulted = fault.has_value();
  requests_.push_back(std::move(request));
  return fault;
}

void FaultProxy::acceptLoop() {
  while (!stopping_) {
    pollfd waiting{listener_.get(), POLLIN, 0};
    // The timeout brings the loop back to `stopping_` even when no client comes.
    if (::poll(&waiting, 1, kPollMilliseconds) <= 0) continue;
    UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) continue;
    const std::lock_guard<std::mutex> lock(threadsMutex_);
    // release() hands the bare descriptor to the new thread, which wraps it again and owns it from
    // there. The thread object stays in `connections_` until the destructor joins it.
    connections_.emplace_back([this, fd = client.release()] { serve(UniqueFd(fd)); });
  }
}

// Each turn of the loop handles one request of a kept-alive connection; every return ends the
// connection. A client that simply closes between requests ends up in the first return.
void FaultProxy::serve(UniqueFd clientFd) {
  Peer client{std::move(clientFd), {}};
  Peer backend;
  while (!stopping_) {
    const std::optional<MessageHead> request = readHead(client, stopping_);
    if (!request) return;
    // "PUT /bucket/key?uploads HTTP/1.1"
    const size_t methodEnd = request->startLine.find(' ');
    const size_t targetEnd = request->startLine.rfind(' ');
    // Two separate blanks are needed. In the example they are at 3 and 23, so the target is the 19
    // characters from 4 on, with its '?' at 11.
    if (methodEnd == std::string::npos || targetEnd <= methodEnd) return;
    ProxiedRequest seen;
    seen.method = request->startLine.substr(0, methodEnd);
    const std::string target = request->startLine.substr(methodEnd + 1, targetEnd - methodEnd - 1);
    const size_t question = target.find('?');
    seen.path = target.substr(0, question);
    if (question != std::string::npos) seen.query = target.substr(question + 1);
    const std::optional<BodyFrame> body = requestFrame(*request);
    if (!body) return;
    const bool expectsContinue = request->has("Expect", "100-continue");
    // Copied before `seen` is moved away; the answer's framing needs it later.
    const std::string method = seen.method;
    const std::optional<Fault> fault = record(std::move(seen));

    // An empty optional equals no Fault, so a request without a fault falls through these tests.
    if (fault == Fault::kReset) return resetConnection(client.fd);
    if (fault == Fault::kSlowDown) {
      // A client that sent its body unasked must have it read, or it may see
      // its write fail instead of the answer.
      if (!expectsContinue && relayBody(client, -1, *body, SIZE_MAX, stopping_) != Relay::kDone) return;
      static_cast<void>(sendAll(client.fd.get(), slowDownAnswer()));
      return;
    }
    // One fault, two places to cut: a PUT with a body is cut on its way to the backend, a GET on
    // the way back.
    const bool cutRequest = fault == Fault::kResetMidBody && body->kind != BodyFrame::kNone;
    const bool cutAnswer = fault == Fault::kResetMidBody && !cutRequest;

    // Checked before anything is sent, while a new connection is still harmless. The fresh Peer
    // also drops bytes left over from the old connection.
    if (!backend.fd.valid() || closedByPeer(backend)) backend = Peer{connectTo(backendPort_), {}};
    // An unreachable backend looks to the client like an injected reset, but the recorded request
    // has `faulted` false.
    if (!backend.fd.valid() || !sendAll(backend.fd.get(), request->raw)) return resetConnection(client.fd);
    if (expectsContinue && body->kind != BodyFrame::kNone) {
      // The gateway's interim answer goes to the client, which sends its
      // body only then; a final answer in its place ends the exchange.
      const std::optional<MessageHead> interim = readHead(backend, stopping_);
      if (!interim || !sendAll(client.fd.get(), interim->raw)) return resetConnection(client.fd);
      // The body was never asked for, so the client may or may not send it. The connection cannot
      // be reused after that and ends here.
      if (statusOf(*interim) != 100) {
        const std::optional<BodyFrame> frame = responseFrame(*interim, method);
        if (frame) static_cast<void>(relayBody(backend, client.fd.get(), *frame, SIZE_MAX, stopping_));
        return;
      }
    }
    // For a cut request with Content-Length 1000, the backend gets 500 bytes before the client is
    // reset.
    const Relay sent = relayBody(client, backend.fd.get(), *body, cutRequest ? halfOf(*body) : SIZE_MAX, stopping_);
    if (sent != Relay::kDone) return resetConnection(client.fd);

    std::optional<MessageHead> response;
    while (true) {
      response = readHead(backend, stopping_);
      if (!response) return resetConnection(client.fd);
      const int status = statusOf(*response);
      if (status < 100 || status >= 200) break;
      // Interim answers other than the one handled above pass through.
      if (!sendAll(client.fd.get(), response->raw)) return;
    }
    const std::optional<BodyFrame> answerFrame = responseFrame(*response, method);
    if (!answerFrame) return resetConnection(client.fd);
    // An answer without a body, such as one to HEAD, has no middle to cut, so the reset comes
    // before its head is passed on.
    if (cutAnswer && answerFrame->kind == BodyFrame::kNone) return resetConnection(client.fd);
    if (!sendAll(client.fd.get(), response->raw)) return;
    const Relay answered =
        relayBody(backend, client.fd.get(), *answerFrame, cutAnswer ? halfOf(*answerFrame) : SIZE_MAX, stopping_);
    if (answered != Relay::kDone) return resetConnection(client.fd);
    // Without a length the client knows the end of the body only by the connection closing, so it
    // must not be kept alive.
    if (answerFrame->kind == BodyFrame::kUntilClose || response->has("Connection", "close") ||
        request->has("Connection", "close")) {
      return;
    }
  }
}

}  // namespace testing_support
