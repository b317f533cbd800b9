#include "publish/s3_xml.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

TEST(ParseBucketListing, ReadsKeysSizesAndTagsWithEntitiesDecoded) {
  auto listing = parseBucketListing(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>b</Name><Prefix>r/</Prefix>"
      "<KeyCount>2</KeyCount><IsTruncated>true</IsTruncated>"
      "<NextContinuationToken>1/a+b=</NextContinuationToken>"
      "<Contents><Key>r/pool/a&amp;b_1.0+1_amd64.deb</Key><LastModified>2026-01-01T00:00:00.000Z</LastModified>"
      "<ETag>&quot;9e107d9d372bb6826bd81d3542a419d6&quot;</ETag><Size>1234</Size>"
      "<Owner><ID>x</ID></Owner><StorageClass>STANDARD</StorageClass></Contents>"
      "<Contents><Key>r/&#233;&#x263A;</Key><ETag>\"t-2\"</ETag><Size>0</Size></Contents>"
      "</ListBucketResult>");
  ASSERT_OK(listing);
  ASSERT_EQ(listing->objects.size(), 2u);
  EXPECT_EQ(listing->objects[0].key, "r/pool/a&b_1.0+1_amd64.deb");
  EXPECT_EQ(listing->objects[0].size, 1234);
  EXPECT_EQ(listing->objects[0].etag, "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(listing->objects[1].key, "r/\xC3\xA9\xE2\x98\xBA");
  EXPECT_EQ(listing->objects[1].etag, "t-2");
  EXPECT_TRUE(listing->truncated);
  EXPECT_EQ(listing->nextToken, "1/a+b=");
}

TEST(ParseBucketListing, RefusesWhatItDoesNotExpect) {
  const std::string head = "<ListBucketResult>";
  struct Case {
    std::string xml;
    std::string reason;
  } cases[] = {
      {"", "no element where one was expected"},
      {"<Error><Code>x</Code></Error>", "its element is Error"},
      {head + "<Contents><Key>a</Key><Size>1</Size></Contents>", "element ListBucketResult without its end"},
      {head + "<Contents><Key>a</Key><Size>1</Size></Key></Contents></ListBucketResult>",
       "element Contents closed by another"},
      {head + "<Contents><Key>a&nbsp;</Key><Size>1</Size></Contents></ListBucketResult>", "an unknown entity"},
      {head + "<Contents><Key>a&#0;</Key><Size>1</Size></Contents></ListBucketResult>",
       "a character reference that names no character"},
      {head + "<!-- x --></ListBucketResult>", "a construct other than an element (a comment, CDATA or a DOCTYPE)"},
      {"<!DOCTYPE x [<!ENTITY e \"e\">]>" + head + "</ListBucketResult>",
       "a construct other than an element (a comment, CDATA or a DOCTYPE)"},
      {head + "<Contents><Size>1</Size></Contents></ListBucketResult>", "an object without Key or Size"},
      {head + "<Contents><Key>a</Key><Size>-1</Size></Contents></ListBucketResult>",
       "the Size of an object is not a number"},
      {head + "<Contents><Key>a</Key><Size>1x</Size></Contents></ListBucketResult>",
       "the Size of an object is not a number"},
      {head + "<IsTruncated>true</IsTruncated></ListBucketResult>", "a truncated listing without a token"},
      {head + "<IsTruncated>yes</IsTruncated></ListBucketResult>", "IsTruncated is neither true nor false"},
      {head + "</ListBucketResult><x/>", "text after the document's element"},
      {[&] {
         std::string many = head;
         for (int i = 0; i < 100'000; ++i) many += "<a/>";
         return many + "</ListBucketResult>";
       }(),
       "more than 100000 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    auto listing = parseBucketListing(c.xml);
    ASSERT_FALSE(listing.has_value());
    EXPECT_EQ(listing.error().message, "the bucket listing is not as expected: " + c.reason);
  }
}

TEST(ParseServerError, ReadsCodeAndMessageOnly) {
  const ServerError error = parseServerError(
      "<?xml version=\"1.0\"?><Error><Code>SignatureDoesNotMatch</Code><Message>bad &lt;sig&gt;</Message>"
      "<StringToSign>secret material</StringToSign><RequestId>1</RequestId></Error>");
  EXPECT_EQ(error.code, "SignatureDoesNotMatch");
  EXPECT_EQ(error.message, "bad <sig>");
  EXPECT_EQ(parseServerError("").code, "");
  EXPECT_EQ(parseServerError("<html>502</html>").code, "");
}

}  // namespace
