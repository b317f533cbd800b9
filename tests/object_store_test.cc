// Publishing into S3-compatible object storage, against a real gateway.
#include <gtest/gtest.h>

#include <string>

#include "support/object_store.h"
#include "support/test_support.h"

namespace testing_support {
namespace {

// The fixture itself: a public bucket reads anonymously, a missing key is a
// 404 (as apt needs), and the access log counts the requests made.
TEST(ObjectStoreFixture, ServesAPublicBucketAndCountsRequests) {
  ObjectStore* store = nullptr;
  MKAPTREPO_REQUIRE_OBJECT_STORE(store);
  store->createPublicBucket("fixture");
  TempDir scratch;
  writeFile(scratch / "body", "hello\n");
  const size_t mark = store->requestMark();
  EXPECT_EQ(store->signedRequest("PUT", "/fixture/a/b", scratch / "body").status, 200);
  const HttpReply got = store->anonymousGet("/fixture/a/b");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "hello\n");
  EXPECT_EQ(store->anonymousGet("/fixture/a/missing").status, 404);
  EXPECT_EQ(store->keys("fixture"), std::vector<std::string>{"a/b"});
  const std::vector<GatewayRequest> requests = store->requestsSince(mark);
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/fixture/a/b");
  EXPECT_EQ(requests[0].user, "test");
  EXPECT_EQ(requests[2].status, 404);
  EXPECT_EQ(requests[2].user, "anonymous");
  EXPECT_EQ(requests[3].method, "GET");
}

}  // namespace
}  // namespace testing_support
