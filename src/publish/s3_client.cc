#include "publish/s3_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>
#include <thread>

#include "base/file_io.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "publish/s3_xml.h"

namespace {

constexpr int kAttempts = 8;
constexpr std::chrono::milliseconds kFirstDelay{50};
constexpr std::chrono::milliseconds kLongestDelay{2000};
constexpr long kConnectSeconds = 15;
// A transfer that moves less than a byte a second for this long is stalled.
constexpr long kStalledSeconds = 60;
// Far more than any listing page or error reply holds.
constexpr size_t kLongestReply = size_t{16} << 20;

struct Transfer {
  int bodyFd = -1;
  std::string_view body;
  size_t bodyAt = 0;
  S3Reply reply;
  bool replyTooLong = false;
};

size_t readBody(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t room = size * count;
  if (transfer->bodyFd < 0) {
    const size_t n = std::min(room, transfer->body.size() - transfer->bodyAt);
    std::copy_n(transfer->body.data() + transfer->bodyAt, n, buffer);
    transfer->bodyAt += n;
    return n;
  }
  for (;;) {
    const ssize_t n = ::read(transfer->bodyFd, buffer, room);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

int seekBody(void* user, curl_off_t offset, int origin) {
  auto* transfer = static_cast<Transfer*>(user);
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (transfer->bodyFd < 0) {
    transfer->bodyAt = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
  return ::lseek(transfer->bodyFd, offset, SEEK_SET) < 0 ? CURL_SEEKFUNC_FAIL : CURL_SEEKFUNC_OK;
}

size_t writeReply(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (transfer->reply.body.size() + n > kLongestReply) {
    transfer->replyTooLong = true;
    return 0;
  }
  transfer->reply.body.append(data, n);
  return n;
}

size_t readHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A new status line (after "100 Continue") starts the headers anew.
  if (line.starts_with("HTTP/")) transfer->reply.headers.clear();
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    transfer->reply.headers[name] = std::string(value);
  }
  return size * count;
}

std::string amzDateNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[20];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

bool mayPass(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

bool mayPass(long status, const std::string& code) {
  return status >= 500 || status == 429 || code == "SlowDown" || code == "RequestTimeout" || code == "InternalError";
}

struct CurlHeaders {
  curl_slist* list = nullptr;
  ~CurlHeaders() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* longer = curl_slist_append(list, line.c_str());
    if (longer == nullptr) return false;
    list = longer;
    return true;
  }
};

}  // namespace

Result<void> startObjectStoreRequests() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("cannot start an HTTP client");
  return {};
}

Result<std::unique_ptr<S3Client>> S3Client::open(const ObjectStoreTarget& target, const SigningKeys& keys) {
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return fail("cannot start an HTTP client");
  return std::unique_ptr<S3Client>(new S3Client(target, keys, handle));
}

S3Client::~S3Client() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

Result<S3Reply> S3Client::send(const S3Request& request) {
  CURL* curl = static_cast<CURL*>(handle_);
  const std::string what = request.method + " " + (request.key.empty() ? target_.bucket : request.key);
  const size_t schemeEnd = target_.endpoint.find("://");
  const std::string scheme = target_.endpoint.substr(0, schemeEnd);
  const std::string endpointHost = target_.endpoint.substr(schemeEnd + 3);
  std::string host = endpointHost;
  std::string path;
  if (target_.pathStyle) {
    path = "/" + target_.bucket + (request.key.empty() ? "" : "/" + uriEncode(request.key, true));
  } else {
    host = target_.bucket + "." + endpointHost;
    path = "/" + uriEncode(request.key, true);
  }
  const std::string query = canonicalQuery(request.query);
  const std::string url = scheme + "://" + host + path + (query.empty() ? "" : "?" + query);

  UniqueFd bodyFile;
  curl_off_t bodySize = static_cast<curl_off_t>(request.body.size());
  if (!request.bodyFile.empty()) {
    auto opened = openFile(request.bodyFile, O_RDONLY | O_CLOEXEC);
    if (!opened) return std::unexpected(opened.error());
    bodyFile = std::move(*opened);
    struct stat status;
    if (::fstat(bodyFile.get(), &status) != 0) return std::unexpected(osError("fstat", request.bodyFile, errno));
    bodySize = status.st_size;
  }
  std::string payloadSha256 = request.payloadSha256;
  if (payloadSha256.empty()) {
    auto hashed = sha256HexOf(request.body);
    if (!hashed) return std::unexpected(hashed.error());
    payloadSha256 = *hashed;
  }

  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string lastFailure;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      // Full jitter: a random wait up to a bound that doubles each time.
      const auto bound = std::min(kLongestDelay, kFirstDelay * (1 << std::min(attempt - 1, 10)));
      std::uniform_int_distribution<int64_t> wait(0, bound.count());
      std::this_thread::sleep_for(std::chrono::milliseconds(wait(random)));
    }
    SignedRequest unsigned_{request.method, host, path, query, payloadSha256, amzDateNow(), request.headers};
    auto signature = signRequest(unsigned_, keys_, target_.region);
    if (!signature) return std::unexpected(signature.error());
    CurlHeaders headers;
    bool headersMade = headers.add("Host: " + host) && headers.add("Expect:");
    for (const std::string& line : signature->headerLines) headersMade = headersMade && headers.add(line);
    if (!headersMade) return fail("cannot start an HTTP client");

    Transfer transfer;
    transfer.bodyFd = bodyFile.get();
    transfer.body = request.body;
    if (bodyFile.get() >= 0 && ::lseek(bodyFile.get(), 0, SEEK_SET) < 0) {
      return std::unexpected(osError("lseek", request.bodyFile, errno));
    }
    curl_easy_reset(curl);
    const bool put = request.method == "PUT";
    bool set = curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) == CURLE_OK &&
               curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
               curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
               curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
               curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
               curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
               curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectSeconds) == CURLE_OK &&
               curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
               curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStalledSeconds) == CURLE_OK &&
               curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list) == CURLE_OK &&
               curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeReply) == CURLE_OK &&
               curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
               curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, readHeader) == CURLE_OK &&
               curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer) == CURLE_OK;
    if (target_.caBundle) set = set && curl_easy_setopt(curl, CURLOPT_CAINFO, target_.caBundle->c_str()) == CURLE_OK;
    if (put) {
      set = set && curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, bodySize) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_READFUNCTION, readBody) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_READDATA, &transfer) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, seekBody) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_SEEKDATA, &transfer) == CURLE_OK;
    } else if (request.method == "HEAD") {
      set = set && curl_easy_setopt(curl, CURLOPT_NOBODY, 1L) == CURLE_OK;
    } else if (request.method != "GET") {
      set = set && curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
    }
    if (!set) return fail("cannot start an HTTP client");

    const CURLcode done = curl_easy_perform(curl);
    if (done != CURLE_OK) {
      if (transfer.replyTooLong) return fail(what + ": the server's reply is longer than 16 MiB");
      lastFailure = what + ": cannot reach " + target_.endpoint + ": " + curl_easy_strerror(done);
      if (!mayPass(done)) return fail(lastFailure);
      continue;
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.reply.status);
    const long status = transfer.reply.status;
    if (status >= 200 && status < 300) return std::move(transfer.reply);
    if (status == 404 && request.notFoundIsAnAnswer) return std::move(transfer.reply);
    const ServerError error = parseServerError(transfer.reply.body);
    lastFailure = what + ": HTTP " + std::to_string(status);
    if (!error.code.empty()) lastFailure += " " + escapeControlCharacters(error.code);
    if (!error.message.empty()) lastFailure += ": " + escapeControlCharacters(error.message);
    if (!mayPass(status, error.code)) return fail(lastFailure);
  }
  return fail(lastFailure + " (after " + std::to_string(kAttempts) + " attempts)");
}
