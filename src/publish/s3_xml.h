// The two XML documents an S3 server answers with that a publish reads: a
// bucket listing (ListObjectsV2) and an error. A small strict parser: the
// entities decoded, anything it does not expect refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct ListedObject {
  std::string key;
  int64_t size = 0;
  std::string etag;  // without its quotes
};

struct BucketListing {
  std::vector<ListedObject> objects;
  bool truncated = false;
  std::string nextToken;  // for the next page, when truncated
};

// Failure: "the bucket listing is not as expected: REASON" (a document
// that is not XML as servers write it, an entity or a construct it does not
// know, a Contents without Key or Size, a Size that is not a number, a
// truncated listing without a token).
[[nodiscard]] Result<BucketListing> parseBucketListing(std::string_view xml);

struct ServerError {
  std::string code;     // "NoSuchBucket"; empty when the reply is no error document
  std::string message;  // as the server says it
};

// The Code and Message of an error reply; both empty for a body that is no
// error document (a HEAD's reply has no body).
ServerError parseServerError(std::string_view xml);

// The text of element `field` of a reply whose element is `rootName`
// ("InitiateMultipartUploadResult", "UploadId"). Failure: "the reply is not
// as expected: REASON", REASON as for a listing, or "its element is X", or
// "it has no FIELD".
[[nodiscard]] Result<std::string> parseReplyField(std::string_view xml, std::string_view rootName,
                                                  std::string_view field);
