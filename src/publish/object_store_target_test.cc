/*
 * Checks how an object store is described to the program: the form of its endpoint, the setting
 * names that look like secrets, and the search for signing keys. The credential tests use a map in
 * place of the process environment and a temporary directory as HOME. Each of them fills these,
 * calls read() and compares the keys, the warnings or the exact failure text, then changes a
 * variable and reads again to show which source decides.
 */
#include "publish/object_store_target.h"

#include <gtest/gtest.h>

#include <map>

#include "support/test_support.h"

namespace {

using testing_support::TempDir;
using testing_support::writeFile;

TEST(ParseEndpoint, TakesASchemeAndAHostWithItsPort) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"https://s3.eu-west-3.amazonaws.com", "https://s3.eu-west-3.amazonaws.com"},
      {"http://127.0.0.1:7480/", "http://127.0.0.1:7480"},
      {"https://minio.internal:9000", "https://minio.internal:9000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto endpoint = parseEndpoint(c.text);
    ASSERT_OK(endpoint);
    EXPECT_EQ(*endpoint, c.want);
  }
  // Each text breaks one rule: a single slash, no host, an empty port, port 0, a space, a query, a
  // bracketed IPv6 address.
  for (const char* refused : {"http:/host", "https://", "https://host:", "https://host:0", "https://ho st",
                              "https://host?x", "https://[::1]:80"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(parseEndpoint(refused).has_value());
  }
}

TEST(LooksLikeCredentialField, CatchesTheNamesSecretsGoBy) {
  // Case and separators make no difference: AccessKeyId, Access-Key and AWS_ACCESS_KEY_ID are all
  // caught.
  for (const char* name : {"SecretAccessKey", "aws_secret_access_key", "AccessKeyId", "Access-Key", "Password",
                           "SessionToken", "Credentials", "AWS_ACCESS_KEY_ID"}) {
    EXPECT_TRUE(looksLikeCredentialField(name)) << name;
  }
  for (const char* name : {"Publish", "Endpoint", "Region", "SignWith", "SignedBy", "Cache", "Uploads"}) {
    EXPECT_FALSE(looksLikeCredentialField(name)) << name;
  }
}

class Credentials : public ::testing::Test {
 protected:
  Result<SigningKeys> read() {
    // Cleared first, so that warnings_ holds what the latest call said and nothing from an earlier
    // one.
    warnings_.clear();
    return readCredentials(
        [this](const char* name) -> const char* {
          const auto found = environment_.find(name);
          // nullptr stands for an unset variable. Otherwise the pointer leads into the map's own
          // string and holds only until that entry is changed or erased.
          return found == environment_.end() ? nullptr : found->second.c_str();
        },
        [this](const std::string& line) { warnings_.push_back(line); });
  }

  TempDir home_;
  // Built from home_, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  std::map<std::string, std::string> environment_{{"HOME", home_.path()}};
  std::vector<std::string> warnings_;
};

TEST_F(Credentials, TheEnvironmentComesBeforeTheFile) {
  writeFile(home_ / ".aws/credentials", "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = filesecret\n",
            0600);
  environment_["AWS_ACCESS_KEY_ID"] = "ENVKEY";
  environment_["AWS_SECRET_ACCESS_KEY"] = "envsecret";
  environment_["AWS_SESSION_TOKEN"] = "envtoken";
  auto keys = read();
  ASSERT_OK(keys);
  EXPECT_EQ(keys->accessKeyId, "ENVKEY");
  EXPECT_EQ(keys->secretAccessKey, "envsecret");
  EXPECT_EQ(keys->sessionToken, "envtoken");

  // Half a pair is a failure even though the file still holds a complete default profile: the two
  // sources are not mixed.
  environment_.erase("AWS_SECRET_ACCESS_KEY");
  keys = read();
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().message, "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not");
}

TEST_F(Credentials, TheProfileIsReadFromTheFile) {
  // One file with a comment, "=" with and without spaces, CRLF line ends and a padded section
  // name; "other" has a key id but no secret.
  writeFile(home_ / ".aws/credentials",
            "# keys\n[default]\naws_access_key_id=DEFAULTKEY\naws_secret_access_key=defaultsecret\n\n"
            "[ publisher ]\r\n aws_access_key_id = PUBKEY \r\naws_secret_access_key = pub/secret+x\r\n"
            "aws_session_token = tok\r\n[other]\naws_access_key_id = OTHER\n",
            0600);
  auto keys = read();
  ASSERT_OK(keys);
  EXPECT_EQ(keys->accessKeyId, "DEFAULTKEY");
  EXPECT_EQ(keys->secretAccessKey, "defaultsecret");
  EXPECT_EQ(keys->sessionToken, "");

  environment_["AWS_PROFILE"] = "publisher";
  keys = read();
  ASSERT_OK(keys);
  EXPECT_EQ(keys->accessKeyId, "PUBKEY");
  EXPECT_EQ(keys->secretAccessKey, "pub/secret+x");
  EXPECT_EQ(keys->sessionToken, "tok");
  EXPECT_TRUE(warnings_.empty());

  // The missing secret is not borrowed from another profile.
  environment_["AWS_PROFILE"] = "other";
  keys = read();
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().message, home_ / ".aws/credentials: profile 'other' lacks aws_access_key_id or aws_secret_access_key");

  environment_["AWS_PROFILE"] = "missing";
  keys = read();
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().message, "no credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or give profile "
                                  "'missing' in " + (home_ / ".aws/credentials"));
}

TEST_F(Credentials, AnotherFileAndAFileOthersReadAreSaid) {
  // Mode 0644 earns a warning, yet the keys are still used.
  writeFile(home_ / "keys", "[default]\naws_access_key_id = K\naws_secret_access_key = S\n", 0644);
  environment_["AWS_SHARED_CREDENTIALS_FILE"] = home_ / "keys";
  auto keys = read();
  ASSERT_OK(keys);
  EXPECT_EQ(keys->accessKeyId, "K");
  EXPECT_EQ(warnings_, std::vector<std::string>{"The credentials file " + (home_ / "keys") +
                                                " can be read by other users; make it the user's alone (chmod 600)"});

  // An absent file fails with the same text as an absent profile, and the profile is "default"
  // when AWS_PROFILE is unset.
  environment_["AWS_SHARED_CREDENTIALS_FILE"] = home_ / "absent";
  keys = read();
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().message, "no credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or give profile "
                                  "'default' in " + (home_ / "absent"));
}

}  // namespace
