// Requests to one S3 bucket over libcurl: signed, bounded in time, retried
// with back-off on what may pass (5xx, 429 and SlowDown, timeouts, resets),
// and failing at once on what will not (403, a missing bucket, a refused
// signature). One client per thread: each holds its own connection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "publish/object_store_target.h"
#include "publish/s3_xml.h"
#include "publish/sigv4.h"

struct S3Reply {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct S3Request {
  std::string method;  // GET, HEAD, PUT, DELETE
  std::string key;     // "" for the bucket itself
  std::vector<std::pair<std::string, std::string>> query;
  std::string bodyFile;            // PUT: the file sent (named so), else the body below
  std::string body;
  std::string payloadSha256;       // of what is sent; empty: of `body`
  std::vector<std::pair<std::string, std::string>> headers;  // signed, names in lower case
  bool notFoundIsAnAnswer = false;  // a 404 comes back as a reply, not a failure
  int64_t bodyOffset = 0;           // the part of bodyFile sent: from here,
  int64_t bodyLength = -1;          // so many bytes (-1: to its end)
  int bodyFd = -1;                  // bodyFile already open, checked by the caller: sent from it
};

// Called once before any thread starts: libcurl's own set-up.
[[nodiscard]] Result<void> startObjectStoreRequests();

class S3Client {
 public:
  // Failure: "cannot start an HTTP client".
  [[nodiscard]] static Result<std::unique_ptr<S3Client>> open(const ObjectStoreTarget& target, const SigningKeys& keys);
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  // The reply of a request that succeeded (2xx, or a 404 when asked for).
  // Failure, one line: "PUT KEY: HTTP 403 AccessDenied: MESSAGE" (the
  // server's Code and Message only), "PUT KEY: cannot reach ENDPOINT: CAUSE"
  // after the last attempt; the request names the bucket for a key of "".
  [[nodiscard]] Result<S3Reply> send(const S3Request& request);

  // Every object whose key starts with `prefix` (ListObjectsV2, a page of
  // up to 1000 keys a request, continued by the token each page gives).
  // Failure: send's, or "GET BUCKET: " and parseBucketListing's.
  [[nodiscard]] Result<std::vector<ListedObject>> listObjects(const std::string& prefix);

 private:
  S3Client(const ObjectStoreTarget& target, const SigningKeys& keys, void* handle)
      : target_(target), keys_(keys), handle_(handle) {}
  const ObjectStoreTarget& target_;
  const SigningKeys& keys_;
  void* handle_;  // CURL*
};
