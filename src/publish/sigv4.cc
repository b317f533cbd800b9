#include "publish/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

std::string hex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xF];
  }
  return text;
}

Result<std::string> hmacSha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), mac.data(), &length) == nullptr) {
    return fail("cannot compute the request's signature");
  }
  return std::string(reinterpret_cast<const char*>(mac.data()), length);
}

}  // namespace

Result<std::string> sha256HexOf(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    return fail("cannot compute the request's signature");
  }
  return hex(digest.data(), length);
}

std::string uriEncode(std::string_view text, bool keepSlash) {
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved || (keepSlash && c == '/')) {
      encoded += c;
    } else {
      char escape[4];
      static_cast<void>(std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(c)));
      encoded += escape;
    }
  }
  return encoded;
}

std::string canonicalQuery(std::vector<std::pair<std::string, std::string>> parameters) {
  for (auto& [name, value] : parameters) {
    name = uriEncode(name, false);
    value = uriEncode(value, false);
  }
  std::sort(parameters.begin(), parameters.end());
  std::string query;
  for (const auto& [name, value] : parameters) {
    if (!query.empty()) query += '&';
    query.append(name).append("=").append(value);
  }
  return query;
}

Result<Signature> signRequest(const SignedRequest& request, const SigningKeys& keys, std::string_view region) {
  std::vector<std::pair<std::string, std::string>> headers = request.headers;
  headers.emplace_back("host", request.host);
  headers.emplace_back("x-amz-content-sha256", request.payloadSha256);
  headers.emplace_back("x-amz-date", request.amzDate);
  if (!keys.sessionToken.empty()) headers.emplace_back("x-amz-security-token", keys.sessionToken);
  std::sort(headers.begin(), headers.end());
  std::string canonicalHeaders;
  std::string signedHeaders;
  for (const auto& [name, value] : headers) {
    canonicalHeaders.append(name).append(":").append(value).append("\n");
    signedHeaders += (signedHeaders.empty() ? "" : ";") + name;
  }
  Signature signature;
  signature.canonicalRequest = request.method + "\n" + request.encodedPath + "\n" + request.query + "\n" +
                               canonicalHeaders + "\n" + signedHeaders + "\n" + request.payloadSha256;
  const std::string date = request.amzDate.substr(0, 8);
  const std::string scope = date + "/" + std::string(region) + "/s3/aws4_request";
  auto requestHash = sha256HexOf(signature.canonicalRequest);
  if (!requestHash) return std::unexpected(requestHash.error());
  signature.stringToSign = "AWS4-HMAC-SHA256\n" + request.amzDate + "\n" + scope + "\n" + *requestHash;
  auto key = hmacSha256("AWS4" + keys.secretAccessKey, date);
  if (key) key = hmacSha256(*key, region);
  if (key) key = hmacSha256(*key, "s3");
  if (key) key = hmacSha256(*key, "aws4_request");
  if (key) key = hmacSha256(*key, signature.stringToSign);
  if (!key) return std::unexpected(key.error());
  signature.authorization = "AWS4-HMAC-SHA256 Credential=" + keys.accessKeyId + "/" + scope +
                            ",SignedHeaders=" + signedHeaders +
                            ",Signature=" + hex(reinterpret_cast<const unsigned char*>(key->data()), key->size());
  for (const auto& [name, value] : headers) {
    if (name != "host") signature.headerLines.push_back(std::string(name).append(": ").append(value));
  }
  signature.headerLines.push_back("Authorization: " + signature.authorization);
  return signature;
}
