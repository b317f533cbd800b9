// AWS Signature Version 4 for S3 requests: the canonical request, the string
// to sign and the Authorization header, computed with OpenSSL.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits; the hash of an
// empty payload is kEmptyPayloadSha256.
inline constexpr std::string_view kEmptyPayloadSha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
[[nodiscard]] Result<std::string> sha256HexOf(std::string_view bytes);

// Percent-encoding as the signature reads it: every byte but A-Z a-z 0-9
// - . _ ~ as %XY (upper-case digits); "/" kept when `keepSlash` (a path).
std::string uriEncode(std::string_view text, bool keepSlash);

// The query as signed and sent: names and values encoded, sorted by name
// (then value), "name=value" joined by "&"; "name=" for an empty value.
std::string canonicalQuery(std::vector<std::pair<std::string, std::string>> parameters);

struct SigningKeys {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;  // empty: none
};

struct SignedRequest {
  std::string method;           // "GET", "PUT", ...
  std::string host;             // as the Host header: "bucket.s3.us-east-1.amazonaws.com", "127.0.0.1:8000"
  std::string encodedPath;      // as sent, uriEncode'd: "/bucket/pool/a%2Bb.deb"
  std::string query;            // canonicalQuery's text, "" for none
  std::string payloadSha256;    // x-amz-content-sha256
  std::string amzDate;          // "20130524T000000Z"
  // Further headers to sign and send (names in lower case, "range",
  // "x-amz-meta-sha256"); host, x-amz-date, x-amz-content-sha256 and the
  // session token are added by signRequest.
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Signature {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string authorization;  // the Authorization header's value
  // Every header to send, Authorization included, as "name: value".
  std::vector<std::string> headerLines;
};

// Signs `request` for the S3 service of `region`. Failure: "cannot compute
// the request's signature" (the digest library failed).
[[nodiscard]] Result<Signature> signRequest(const SignedRequest& request, const SigningKeys& keys,
                                            std::string_view region);
