// Where a publish into object storage goes, as the settings name it, and
// the keys it signs with, as the environment or the user's credentials file
// gives them (never the settings file).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "publish/sigv4.h"

inline constexpr std::string_view kDefaultRegion = "us-east-1";
inline constexpr int kDefaultUploads = 16;
inline constexpr int kMostUploads = 256;

struct ObjectStoreTarget {
  std::string bucket;
  std::string prefix;    // "" or "a/b": no slash at either end
  std::string endpoint;  // "https://s3.us-east-1.amazonaws.com": a scheme and a host[:port], nothing after
  std::string region = std::string(kDefaultRegion);
  bool pathStyle = false;
  std::optional<std::string> caBundle;
  int uploads = kDefaultUploads;

  bool operator==(const ObjectStoreTarget&) const = default;

  // "s3://bucket/prefix", as the log and the failures name it.
  std::string url() const { return "s3://" + bucket + (prefix.empty() ? "" : "/" + prefix); }
  // The key of `relative` ("pool/a.deb") below the prefix.
  std::string keyOf(std::string_view relative) const {
    return prefix.empty() ? std::string(relative) : prefix + "/" + std::string(relative);
  }
};

// A Publish value, "s3://BUCKET" or "s3://BUCKET/PREFIX" (one slash after
// the prefix allowed), into its bucket and prefix. Failure: why, as a
// phrase after the value ("is not an s3://BUCKET/PREFIX address", "names
// no bucket", "names bucket 'X', which is not a bucket name (3 to 63 lower-case
// letters, digits, dots and hyphens, a letter or digit at each end)", "has a
// prefix with an empty, '.' or '..' part", "has a prefix with characters
// other than letters, digits and - . _ ~ /").
[[nodiscard]] Result<void> parsePublishAddress(std::string_view text, ObjectStoreTarget& target);

// An Endpoint value: "https://HOST[:PORT]" or "http://HOST[:PORT]", a slash
// after it allowed. Failure: the phrase after the value ("is not an
// https:// or http:// address of a host, with a port if need be").
[[nodiscard]] Result<std::string> parseEndpoint(std::string_view text);

// Whether `text` is a region name as the signature scope carries it:
// lower-case letters, digits and hyphens.
bool isRegionName(std::string_view text);

// The endpoint of `region` when the settings name none.
inline std::string defaultEndpoint(std::string_view region) {
  return "https://s3." + std::string(region) + ".amazonaws.com";
}

using CredentialLookup = std::function<const char*(const char*)>;

// AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (and AWS_SESSION_TOKEN) when
// both are set; else profile AWS_PROFILE (default "default") of
// AWS_SHARED_CREDENTIALS_FILE, else of ~/.aws/credentials.
// `warn` gets one line when that file may be read by others. Failures:
// "no credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or
// give profile 'P' in FILE", "FILE: profile 'P' lacks aws_access_key_id or
// aws_secret_access_key", "open FILE: ...", "AWS_ACCESS_KEY_ID is set but
// AWS_SECRET_ACCESS_KEY is not" (and the other way round).
[[nodiscard]] Result<SigningKeys> readCredentials(const CredentialLookup& environment,
                                                  const std::function<void(const std::string&)>& warn);

// Whether a settings field of that name would hold a secret (a key, a
// password, a token): refused, since credentials never go there.
bool looksLikeCredentialField(std::string_view name);
