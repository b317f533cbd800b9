/*
 * Sends signed S3 requests through libcurl and turns what comes back into a reply or a one-line
 * failure. send works out the address, body and payload hash once, then signs, configures and runs
 * each attempt anew until one is answered, fails for good, or the attempts run out. During an
 * attempt libcurl calls back into a Transfer, which feeds the body out and gathers the headers and
 * reply. listObjects is a loop over send that follows continuation tokens. The curl handle is
 * shared by all requests of a client, so they must run one after another.
 */
#include "publish/s3_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>
#include <set>
#include <thread>

#include "base/file_io.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "publish/curl_library.h"
#include "publish/s3_xml.h"

namespace {

// The first try counts, so there are at most seven waits.
constexpr int kAttempts = 8;
// The bounds run 50, 100, 200, 400, 800, 1600 and 2000 ms, so one request spends at most about
// 5.15 seconds waiting between its attempts.
constexpr std::chrono::milliseconds kFirstDelay{50};
constexpr std::chrono::milliseconds kLongestDelay{2000};
constexpr long kConnectSeconds = 15;
// A transfer that moves less than a byte a second for this long is stalled.
constexpr long kStalledSeconds = 60;
// Far more than any listing page or error reply holds.
constexpr size_t kLongestReply = size_t{16} << 20;
// 10 million keys: far past any archive, short of a listing without end.
constexpr size_t kMostListingPages = 10'000;
// The fixed part of an attempt's time limit; send adds a second for each 64 KiB of body. A body of
// 1 GiB gets 120 + 16384 = 16504 seconds.
constexpr long kRequestSeconds = 120;

// A text of the server's, as a failure quotes it: escaped, cut short, and
// without the credentials a hostile server may echo back.
std::string quotedServerText(std::string text, size_t longest, const SigningKeys& keys) {
  // Secrets go before the text is cut, or a cut through the middle of one would leave a piece that
  // no longer matches.
  for (const std::string* secret : {&keys.secretAccessKey, &keys.sessionToken, &keys.accessKeyId}) {
    // An empty text is found at every position, so the loop below would insert the mark without
    // end.
    if (secret->empty()) continue;
    for (size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at)) {
      text.replace(at, secret->size(), "[redacted]");
    }
  }
  // The limit counts bytes before escaping: the result may be longer, but no escape is cut in
  // half.
  if (text.size() > longest) text = text.substr(0, longest) + "...";
  return escapeControlCharacters(text);
}

// The state of one attempt, reached by the callbacks through their user pointer. It must outlive
// easyPerform, and each attempt takes a new one so that the body starts over and no piece of a
// failed reply remains.
struct Transfer {
  // Negative selects `body` as the source; otherwise the bytes come from this descriptor, which
  // Transfer does not own.
  int bodyFd = -1;
  int64_t fileOffset = 0;
  int64_t fileLength = 0;
  std::string_view body;
  // Counted from the start of what is sent, not of the file: with fileOffset 100 and bodyAt 30 the
  // next read is at byte 130.
  size_t bodyAt = 0;
  S3Reply reply;
  bool replyTooLong = false;
};

// Gives libcurl the next piece of the body; a return of 0 tells it the body is complete. Files are
// read with pread, which leaves the descriptor's own position alone, so a retry or a caller
// sharing the descriptor is not disturbed.
size_t readBody(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t room = size * count;
  if (transfer->bodyFd < 0) {
    const size_t n = std::min(room, transfer->body.size() - transfer->bodyAt);
    std::copy_n(transfer->body.data() + transfer->bodyAt, n, buffer);
    transfer->bodyAt += n;
    return n;
  }
  const auto left = static_cast<size_t>(transfer->fileLength - static_cast<int64_t>(transfer->bodyAt));
  // Must come before pread, whose 0 is taken below as a file that got shorter.
  if (left == 0) return 0;
  for (;;) {
    const ssize_t n = ::pread(transfer->bodyFd, buffer, std::min(room, left),
                              transfer->fileOffset + static_cast<off_t>(transfer->bodyAt));
    // A file that got shorter under the upload would send less than its
    // Content-Length promised: stop instead.
    if (n == 0) return CURL_READFUNC_ABORT;
    if (n > 0) {
      transfer->bodyAt += static_cast<size_t>(n);
      return static_cast<size_t>(n);
    }
    // An interrupted read moved nothing and is tried again; any other error ends the transfer.
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

// libcurl calls this when it has to send the body again from an earlier point, as when a kept
// connection turns out to be dead. Moving bodyAt is enough, since readBody derives both sources'
// positions from it.
int seekBody(void* user, curl_off_t offset, int origin) {
  auto* transfer = static_cast<Transfer*>(user);
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  transfer->bodyAt = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

size_t writeReply(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Tested before appending, so the stored body never passes the limit. Taking fewer bytes than
  // offered makes libcurl fail with a general write error; the flag lets send name the real cause.
  if (transfer->reply.body.size() + n > kLongestReply) {
    transfer->replyTooLong = true;
    return 0;
  }
  transfer->reply.body.append(data, n);
  return n;
}

// Called once for each header line, the status line and the closing blank line included.
size_t readHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A new status line (after "100 Continue") starts the headers anew.
  if (line.starts_with("HTTP/")) transfer->reply.headers.clear();
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    // ASCII letters only, whatever the locale, so that "ETag" and "etag" land under one name.
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // A header that comes twice keeps its last value.
    transfer->reply.headers[name] = std::string(value);
  }
  // The full count, stripped line end included: any other number makes libcurl abort the transfer.
  return size * count;
}

// The time in UTC, in the form the signature needs: 16 characters and a terminator, which fit the
// 20 bytes.
std::string amzDateNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[20];
  static_cast<void>(std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc));
  return text;
}

// Whether a failure below HTTP is worth another attempt. What is not listed is final, such as a
// certificate that does not verify, or the abort readBody asks for when its file cannot be read.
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

// The error code counts apart from the status: a 400 with RequestTimeout, or a 200 whose body says
// InternalError, is tried again, while a 403 with AccessDenied is not.
bool mayPass(long status, const std::string& code) {
  return status >= 500 || status == 429 || code == "SlowDown" || code == "RequestTimeout" || code == "InternalError";
}

// Owns a header list. libcurl keeps only the pointer given as CURLOPT_HTTPHEADER, so this must
// live until easyPerform returns; a copy would free the list twice.
struct CurlHeaders {
  explicit CurlHeaders(const CurlLibrary& library) : lib(library) {}
  ~CurlHeaders() { lib.slistFreeAll(list); }
  CurlHeaders(const CurlHeaders&) = delete;
  CurlHeaders& operator=(const CurlHeaders&) = delete;
  const CurlLibrary& lib;
  curl_slist* list = nullptr;
  bool add(const std::string& line) {
    // On failure the append returns null and leaves the old list whole, so `list` is replaced only
    // on success and the destructor still frees it.
    curl_slist* longer = lib.slistAppend(list, line.c_str());
    if (longer == nullptr) return false;
    list = longer;
    return true;
  }
};

}  // namespace

Result<void> startObjectStoreRequests() {
  auto library = loadCurlLibrary();
  if (!library) return std::unexpected(library.error());
  return {};
}

// The client takes over the handle, and its destructor gives it back. It keeps references to the
// target and the keys, so both must outlive it.
Result<std::unique_ptr<S3Client>> S3Client::open(const ObjectStoreTarget& target, const SigningKeys& keys) {
  auto library = loadCurlLibrary();
  if (!library) return std::unexpected(library.error());
  CURL* handle = (*library)->easyInit();
  if (handle == nullptr) return fail("cannot start an HTTP client");
  return std::unique_ptr<S3Client>(new S3Client(target, keys, handle));
}

S3Client::~S3Client() {
  // A client exists only once the library has loaded.
  if (auto library = loadCurlLibrary()) (*library)->easyCleanup(static_cast<CURL*>(handle_));
}

// Every failure text starts with `what`, save those from helpers and the set-up of the client.
// Only failures that may pass go round the loop again; all other outcomes return from inside it.
Result<S3Reply> S3Client::send(const S3Request& request) {
  auto library = loadCurlLibrary();
  if (!library) return std::unexpected(library.error());
  const CurlLibrary& lib = **library;
  CURL* curl = static_cast<CURL*>(handle_);
  // A listed key is the server's text: never a line of its own in the log.
  const std::string what =
      request.method + " " + escapeControlCharacters(request.key.empty() ? target_.bucket : request.key);
  const size_t schemeEnd = target_.endpoint.find("://");
  const std::string scheme = target_.endpoint.substr(0, schemeEnd);
  const std::string endpointHost = target_.endpoint.substr(schemeEnd + 3);
  std::string host = endpointHost;
  std::string path;
  // For bucket "repo" and key "pool/a+b.deb", path style gives /repo/pool/a%2Bb.deb on the
  // endpoint's host; the other style puts "repo." before the host and gives /pool/a%2Bb.deb. Host
  // and path go into both the URL and the signature, so they must be the same strings.
  if (target_.pathStyle) {
    path = "/" + target_.bucket + (request.key.empty() ? "" : "/" + uriEncode(request.key, true));
  } else {
    host = target_.bucket + "." + endpointHost;
    path = "/" + uriEncode(request.key, true);
  }
  // One string serves the URL and the signature; a different order or encoding in either would
  // make the server refuse the request.
  const std::string query = canonicalQuery(request.query);
  const std::string url = scheme + "://" + host + path + (query.empty() ? "" : "?" + query);

  // Owns only a file opened here; a descriptor given by the caller stays the caller's to close. It
  // lives outside the loop because every attempt reads from it.
  UniqueFd bodyFile;
  curl_off_t bodySize = static_cast<curl_off_t>(request.body.size());
  int bodyFd = request.bodyFd;
  if (bodyFd < 0 && !request.bodyFile.empty()) {
    auto opened = openFile(request.bodyFile, O_RDONLY | O_CLOEXEC);
    if (!opened) return std::unexpected(opened.error());
    bodyFile = std::move(*opened);
    bodyFd = bodyFile.get();
  }
  if (bodyFd >= 0) {
    struct stat status;
    if (::fstat(bodyFd, &status) != 0) return std::unexpected(osError("fstat", request.bodyFile, errno));
    // An offset equal to the size is allowed and sends an empty part.
    if (request.bodyOffset < 0 || request.bodyOffset > status.st_size) return fail(what + ": no such part of " + request.bodyFile);
    // In a file of 100 bytes, offset 80 with length 50 or -1 gives 20. The size is settled here,
    // so bytes added to the file later are not sent.
    bodySize = request.bodyLength < 0 ? status.st_size - request.bodyOffset
                                      : std::min<int64_t>(request.bodyLength, status.st_size - request.bodyOffset);
  }
  std::string payloadSha256 = request.payloadSha256;
  // The hash made here covers `body` alone, so a caller sending a file must give the file's own
  // hash. It is made once, as all attempts send the same bytes.
  if (payloadSha256.empty()) {
    auto hashed = sha256HexOf(request.body);
    if (!hashed) return std::unexpected(hashed.error());
    payloadSha256 = *hashed;
  }

  // One generator per thread needs no lock, and clients that fail together do not all come back at
  // the same moment.
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string lastFailure;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      // Full jitter: a random wait up to a bound that doubles each time.
      const auto bound = std::min(kLongestDelay, kFirstDelay * (1 << std::min(attempt - 1, 10)));
      std::uniform_int_distribution<int64_t> wait(0, bound.count());
      std::this_thread::sleep_for(std::chrono::milliseconds(wait(random)));
    }
    // Signed afresh each time: the signature carries the time, and S3 refuses one that is too old,
    // as it could be after long transfers and waits.
    SignedRequest unsigned_{request.method, host, path, query, payloadSha256, amzDateNow(), request.headers};
    auto signature = signRequest(unsigned_, keys_, target_.region);
    if (!signature) return std::unexpected(signature.error());
    CurlHeaders headers(lib);
    // Host is set by hand to match the signed one. "Expect:" with no value stops libcurl from
    // asking for a "100 Continue" before it sends a body.
    bool headersMade = headers.add("Host: " + host) && headers.add("Expect:");
    for (const std::string& line : signature->headerLines) headersMade = headersMade && headers.add(line);
    if (!headersMade) return fail("cannot start an HTTP client");

    Transfer transfer;
    transfer.bodyFd = bodyFd;
    transfer.fileOffset = request.bodyOffset;
    transfer.fileLength = bodySize;
    transfer.body = request.body;
    // Clears the options of the previous attempt or request, such as a HEAD's NOBODY, but keeps
    // open connections for reuse.
    lib.easyReset(curl);
    // A POST with a body goes the way of an upload, so that readBody supplies its bytes too.
    const bool put = request.method == "PUT" || (request.method == "POST" && !request.body.empty());
    bool set = lib.easySetopt(curl, CURLOPT_URL, url.c_str()) == CURLE_OK &&
               lib.easySetopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
               lib.easySetopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
               // The key as it is: "a/./b" is another object than "a/b".
               lib.easySetopt(curl, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK &&
               lib.easySetopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
               lib.easySetopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
               lib.easySetopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
               lib.easySetopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectSeconds) == CURLE_OK &&
               lib.easySetopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
               lib.easySetopt(curl, CURLOPT_LOW_SPEED_TIME, kStalledSeconds) == CURLE_OK &&
               // A reply trickled in a byte at a time is no stall: the whole
               // request is bounded too, by what it sends at 64 KiB/s.
               lib.easySetopt(curl, CURLOPT_TIMEOUT, static_cast<long>(kRequestSeconds + bodySize / 65536)) == CURLE_OK &&
               lib.easySetopt(curl, CURLOPT_HTTPHEADER, headers.list) == CURLE_OK &&
               lib.easySetopt(curl, CURLOPT_WRITEFUNCTION, writeReply) == CURLE_OK &&
               lib.easySetopt(curl, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
               lib.easySetopt(curl, CURLOPT_HEADERFUNCTION, readHeader) == CURLE_OK &&
               lib.easySetopt(curl, CURLOPT_HEADERDATA, &transfer) == CURLE_OK;
    // Changes which authorities are accepted; the certificate and host name are checked either
    // way.
    if (target_.caBundle) set = set && lib.easySetopt(curl, CURLOPT_CAINFO, target_.caBundle->c_str()) == CURLE_OK;
    if (put) {
      // The size must be given, so that the request carries a Content-Length instead of being sent
      // in chunks.
      set = set && lib.easySetopt(curl, CURLOPT_UPLOAD, 1L) == CURLE_OK &&
            lib.easySetopt(curl, CURLOPT_INFILESIZE_LARGE, bodySize) == CURLE_OK &&
            lib.easySetopt(curl, CURLOPT_READFUNCTION, readBody) == CURLE_OK &&
            lib.easySetopt(curl, CURLOPT_READDATA, &transfer) == CURLE_OK &&
            lib.easySetopt(curl, CURLOPT_SEEKFUNCTION, seekBody) == CURLE_OK &&
            lib.easySetopt(curl, CURLOPT_SEEKDATA, &transfer) == CURLE_OK;
      // UPLOAD implies PUT; this changes only the verb.
      if (request.method == "POST") set = set && lib.easySetopt(curl, CURLOPT_CUSTOMREQUEST, "POST") == CURLE_OK;
    } else if (request.method == "HEAD") {
      // Without this libcurl would wait for the body whose length a HEAD reply announces.
      set = set && lib.easySetopt(curl, CURLOPT_NOBODY, 1L) == CURLE_OK;
    } else if (request.method != "GET" && request.method != "POST") {
      set = set && lib.easySetopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
    }
    if (request.method == "POST" && request.body.empty()) {
      // The explicit empty body keeps libcurl from looking for the data in a read callback.
      set = set && lib.easySetopt(curl, CURLOPT_POST, 1L) == CURLE_OK &&
            lib.easySetopt(curl, CURLOPT_POSTFIELDSIZE, 0L) == CURLE_OK &&
            lib.easySetopt(curl, CURLOPT_POSTFIELDS, "") == CURLE_OK;
    }
    if (!set) return fail("cannot start an HTTP client");

    const CURLcode done = lib.easyPerform(curl);
    if (done != CURLE_OK) {
      // Asked first, since the code libcurl reports for it does not tell the reason; a longer wait
      // would not shorten the reply.
      if (transfer.replyTooLong) return fail(what + ": the server's reply is longer than 16 MiB");
      lastFailure = what + ": cannot reach " + target_.endpoint + ": " + lib.easyStrerror(done);
      if (!mayPass(done)) return fail(lastFailure);
      continue;
    }
    lib.easyGetinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.reply.status);
    const long status = transfer.reply.status;
    // Parsed for a 2xx as well, because the status alone does not prove success.
    const ServerError error = parseServerError(transfer.reply.body);
    // A multipart upload's completion may fail after its 200 has gone out.
    if (status >= 200 && status < 300 && error.code.empty()) return std::move(transfer.reply);
    // Returned before the retry rules, so a caller asking whether an object exists gets its answer
    // after one request.
    if (status == 404 && request.notFoundIsAnAnswer) return std::move(transfer.reply);
    lastFailure = what + ": HTTP " + std::to_string(status);
    if (!error.code.empty()) lastFailure += " " + quotedServerText(error.code, 64, keys_);
    if (!error.message.empty()) lastFailure += ": " + quotedServerText(error.message, 256, keys_);
    if (!mayPass(status, error.code)) return fail(lastFailure);
  }
  // Reached only when every attempt failed in a way that may pass; the text is that of the last
  // one.
  return fail(lastFailure + " (after " + std::to_string(kAttempts) + " attempts)");
}

// Gathers the pages in the order they come. A failure on any page discards those already read, so
// a caller never takes part of a listing for the whole.
Result<std::vector<ListedObject>> S3Client::listObjects(const std::string& prefix) {
  std::vector<ListedObject> objects;
  std::set<std::string> tokens;
  for (std::string token;;) {
    // Each page that is followed by another adds one token, so the size is the number of pages
    // fetched so far: the request for page 10,001 is never sent.
    if (tokens.size() >= kMostListingPages) {
      return fail("GET " + target_.bucket + ": the listing goes on past " + std::to_string(kMostListingPages) +
                  " pages");
    }
    // The empty key addresses the bucket itself. The order in which the parameters are added does
    // not matter, as canonicalQuery sorts them.
    S3Request list{"GET", "", {{"list-type", "2"}}, "", "", "", {}, false};
    if (!prefix.empty()) list.query.emplace_back("prefix", prefix);
    if (!token.empty()) list.query.emplace_back("continuation-token", token);
    auto reply = send(list);
    if (!reply) return std::unexpected(reply.error());
    auto page = parseBucketListing(reply->body);
    if (!page) return fail("GET " + target_.bucket + ": " + page.error().message);
    for (ListedObject& object : page->objects) objects.push_back(std::move(object));
    if (!page->truncated) return objects;
    // A server that hands out a token again would be listed for ever.
    if (page->nextToken == token || !tokens.insert(page->nextToken).second) {
      // Also reached when the first page claims to be truncated but its token is empty, since that
      // equals the starting token.
      return fail("GET " + target_.bucket + ": the listing gives the same page again");
    }
    token = page->nextToken;
  }
}
