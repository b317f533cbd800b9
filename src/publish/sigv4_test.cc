#include "publish/sigv4.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_support.h"

namespace {

const SigningKeys kExampleKeys{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};

// Signatures worked out apart from this code (Python's hmac and hashlib)
// for two fixed requests: an object read with a signed Range header, and a
// listing with a query.
TEST(SignRequest, GivesTheSignatureWorkedOutByHand) {
  SignedRequest get{"GET", "examplebucket.s3.amazonaws.com", "/test.txt", "", std::string(kEmptyPayloadSha256),
                    "20130524T000000Z", {{"range", "bytes=0-9"}}};
  auto signature = signRequest(get, kExampleKeys, "us-east-1");
  ASSERT_OK(signature);
  EXPECT_EQ(signature->authorization,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");

  SignedRequest list{"GET", "examplebucket.s3.amazonaws.com", "/", canonicalQuery({{"prefix", "J"}, {"max-keys", "2"}}),
                     std::string(kEmptyPayloadSha256), "20130524T000000Z", {}};
  signature = signRequest(list, kExampleKeys, "us-east-1");
  ASSERT_OK(signature);
  EXPECT_EQ(signature->canonicalRequest,
            "GET\n/\nmax-keys=2&prefix=J\nhost:examplebucket.s3.amazonaws.com\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\nhost;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(signature->authorization.ends_with(
      "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"));
  // The secret signs, and is never sent.
  for (const std::string& line : signature->headerLines) EXPECT_EQ(line.find(kExampleKeys.secretAccessKey), std::string::npos);
}

TEST(SignRequest, SignsAndSendsTheSessionToken) {
  SigningKeys keys = kExampleKeys;
  keys.sessionToken = "token/with+marks";
  SignedRequest head{"HEAD", "127.0.0.1:8000", "/b/k", "", std::string(kEmptyPayloadSha256), "20130524T000000Z", {}};
  auto signature = signRequest(head, keys, "us-east-1");
  ASSERT_OK(signature);
  EXPECT_NE(signature->authorization.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token,"),
            std::string::npos);
  EXPECT_NE(std::find(signature->headerLines.begin(), signature->headerLines.end(),
                      "x-amz-security-token: token/with+marks"),
            signature->headerLines.end());
}

TEST(UriEncode, EncodesAllButTheUnreservedBytes) {
  struct Case {
    std::string text;
    bool keepSlash;
    std::string want;
  } cases[] = {
      {"pool/main/h/hello_1.0+b1~rc_amd64.deb", true, "pool/main/h/hello_1.0%2Bb1~rc_amd64.deb"},
      {"a b/c:d", true, "a%20b/c%3Ad"},
      {"a/b", false, "a%2Fb"},
      {"=&?%", false, "%3D%26%3F%25"},
      {"\xC3\xA9", true, "%C3%A9"},
      {"AZaz09-._~", false, "AZaz09-._~"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(uriEncode(c.text, c.keepSlash), c.want);
  }
}

TEST(CanonicalQuery, SortsEncodedNamesAndKeepsEmptyValues) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> parameters;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"list-type", "2"}, {"prefix", "repo/"}, {"continuation-token", "1/a+b="}},
       "continuation-token=1%2Fa%2Bb%3D&list-type=2&prefix=repo%2F"},
      {{{"uploads", ""}}, "uploads="},
      {{{"uploadId", "x y"}, {"partNumber", "2"}}, "partNumber=2&uploadId=x%20y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(canonicalQuery(c.parameters), c.want);
  }
}

}  // namespace
