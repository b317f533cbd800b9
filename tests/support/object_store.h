// A real S3 server for the end-to-end tests: a single-node Ceph cluster (one
// monitor, one OSD on memstore) and its RADOS Gateway on 127.0.0.1, started
// once per test binary and stopped when it exits.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

struct HttpReply {
  int status = 0;  // 0: no reply at all
  std::string body;
  std::string headers;  // the reply's header lines as received
};

// One request as the gateway's access log records it.
struct GatewayRequest {
  std::string method;  // "GET", "PUT", ...
  std::string target;  // "/bucket/key?query", as the client sent it
  std::string user;    // "anonymous" or the user's id
  int status = 0;
};

class ObjectStore {
 public:
  // The gateway of this test binary, started on the first call; null when it
  // cannot run here, with the reason in `whyNot` (packages missing) or a
  // test failure (a start that failed, its logs quoted).
  static ObjectStore* shared(std::string& whyNot);

  ~ObjectStore();
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  const std::string& endpoint() const { return endpoint_; }  // "http://127.0.0.1:PORT"
  const std::string& accessKey() const { return accessKey_; }
  const std::string& secretKey() const { return secretKey_; }
  static std::string region() { return "us-east-1"; }

  // A new bucket that anyone may read and list, as a public repository's.
  void createPublicBucket(const std::string& bucket) const;

  // `path` is "/bucket/key" (path-style); without credentials.
  HttpReply anonymousGet(const std::string& path) const;
  // A request signed with the test user's keys; `bodyFile` is sent as the
  // body of a PUT when not empty.
  HttpReply signedRequest(const std::string& method, const std::string& pathAndQuery,
                          const std::string& bodyFile = "") const;

  // Every key in `bucket` with its size and ETag, one "KEY SIZE ETAG" line
  // each in key order: equal listings mean the bucket holds the same objects.
  std::string listing(const std::string& bucket) const;
  std::vector<std::string> keys(const std::string& bucket) const;

  // A mark in the access log, and the requests after it: every request
  // before requestsSince is called is in its answer (a marker request is
  // sent and waited for, the log being written behind the requests).
  size_t requestMark() const;
  std::vector<GatewayRequest> requestsSince(size_t mark) const;

 private:
  ObjectStore() = default;
  bool start(std::string& failure);
  void stop();
  std::vector<GatewayRequest> accessLog() const;

  std::string dir_;
  std::string conf_;
  std::string endpoint_;
  std::string accessKey_;
  std::string secretKey_;
  std::vector<int> pids_;  // monitor, OSD, gateway: stopped in reverse order
  mutable int markers_ = 0;
};

}  // namespace testing_support

// Puts the shared gateway into `store`, or skips the test saying why.
#define MKAPTREPO_REQUIRE_OBJECT_STORE(store)                                           \
  do {                                                                                 \
    std::string objectStoreMissing;                                                    \
    (store) = ::testing_support::ObjectStore::shared(objectStoreMissing);              \
    if ((store) == nullptr && !objectStoreMissing.empty()) GTEST_SKIP() << objectStoreMissing; \
    ASSERT_NE((store), nullptr) << "the S3 gateway did not start";                     \
  } while (false)
