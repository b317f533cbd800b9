#include "indexes/previous_indexes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

TEST(PreviousIndexes, ReadsOnlyWellFormedLinesOfTheSha256Section) {
  const std::string release = "Origin: x\n"
                              "MD5Sum:\n"
                              " 0123456789abcdef0123456789abcdef 10 main/binary-amd64/Packages\n"
                              "SHA256:\n"
                              " " + kDigestA + " 10 main/binary-amd64/Packages\n"
                              " " + kDigestB + " 3 main/binary-amd64/Packages.gz\n"
                              " " + std::string(64, 'A') + " 3 upper/case\n"
                              " " + kDigestA + " -3 negative/size\n"
                              " " + kDigestA + " 3x odd/size\n"
                              " " + kDigestA + " 3\n"
                              " " + kDigestA.substr(1) + " 3 short/digest\n"
                              "Other: field\n"
                              " " + kDigestA + " 4 after/the/section\n";
  const auto listed = PreviousIndexes::parseSha256Section(release);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed.at("main/binary-amd64/Packages").sha256, kDigestA);
  EXPECT_EQ(listed.at("main/binary-amd64/Packages").size, 10);
  EXPECT_EQ(listed.at("main/binary-amd64/Packages.gz").sha256, kDigestB);
  EXPECT_EQ(listed.at("main/binary-amd64/Packages.gz").size, 3);
}

}  // namespace
