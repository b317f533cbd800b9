// Publishing into S3-compatible object storage, against a real gateway.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/apt_client.h"
#include "support/object_store.h"
#include "support/test_support.h"

namespace testing_support {
namespace {

// The fixture itself: a public bucket reads anonymously, a missing key is a
// 404 (as apt needs), and the access log counts the requests made.
TEST(ObjectStoreFixture, ServesAPublicBucketAndCountsRequests) {
  // The macro below must set this pointer, since every later line dereferences it.
  ObjectStore* store = nullptr;
  MKAPTREPO_REQUIRE_OBJECT_STORE(store);
  store->createPublicBucket("fixture");
  TempDir scratch;
  writeFile(scratch / "body", "hello\n");
  // Taken once the bucket exists, so the requests that set it up stay out of the count. The four
  // expected below are the PUT, the two GETs and the listing behind keys().
  const size_t mark = store->requestMark();
  EXPECT_EQ(store->signedRequest("PUT", "/fixture/a/b", scratch / "body").status, 200);
  const HttpReply got = store->anonymousGet("/fixture/a/b");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "hello\n");
  EXPECT_EQ(store->anonymousGet("/fixture/a/missing").status, 404);
  EXPECT_EQ(store->keys("fixture"), std::vector<std::string>{"a/b"});
  const std::vector<GatewayRequest> requests = store->requestsSince(mark);
  // An ASSERT, because the lines after it index up to requests[3].
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/fixture/a/b");
  // Signed requests are logged under the user "test", the same name the policy in
  // AFailedRunLeavesThePreviousReleaseAndTheNextCompletesIt denies.
  EXPECT_EQ(requests[0].user, "test");
  EXPECT_EQ(requests[2].status, 404);
  EXPECT_EQ(requests[2].user, "anonymous");
  EXPECT_EQ(requests[3].method, "GET");
}

// A repository with a real signing key that publishes into bucket "repo"
// below the prefix "apt".
class ObjectStorePublishTest : public ::testing::Test {
 protected:
  // Leaves one amd64 and one all package in the pool but no settings file: each test creates its
  // own bucket and calls writeSettings() before its first run(), because the settings need both
  // the store's endpoint and key_.
  void SetUp() override {
    MKAPTREPO_REQUIRE_OBJECT_STORE(store_);
    key_ = throwawayKey(root_ / "gnupg");
    buildDeb(repo("pool/main/h/hello_1.0_amd64.deb"), controlFor("hello", "1.0", "amd64"));
    buildDeb(repo("pool/main/d/docs_0.1_all.deb"), controlFor("docs", "0.1", "all"));
  }

  // An empty argument gives the root of the tree, which localDists() uses as its working
  // directory.
  std::string repo(const std::string& relative) const { return root_ / ("repo/" + relative); }

  void writeSettings(const std::string& bucketAddress, const std::string& more = "") const {
    writeFile(repo("mkaptrepo.conf"), "SignWith: " + key_ + "\nPublish: " + bucketAddress +
                                          "\nEndpoint: " + store_->endpoint() + "\nPathStyle: yes\n" + more);
  }

  // `extra` goes after the defaults. Tests pass a second XDG_CACHE_HOME or AWS_SECRET_ACCESS_KEY
  // this way and count on it taking effect over the first.
  ToolRun run(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> environment = {"GNUPGHOME=" + (root_ / "gnupg"), "XDG_CACHE_HOME=" + (root_ / "cache"),
                                            "AWS_ACCESS_KEY_ID=" + store_->accessKey(),
                                            "AWS_SECRET_ACCESS_KEY=" + store_->secretKey()};
    environment.insert(environment.end(), extra.begin(), extra.end());
    return runTool(MKAPTREPO_BINARY, root_ / "repo", environment);
  }

  // Every file of the local tree's dists with its digest.
  std::map<std::string, std::string> localDists() const {
    // Keys are paths relative to the repository, such as dists/sid/Release. That is the form
    // putKeys() returns once the bucket prefix is cut off, so the two can be compared directly.
    std::map<std::string, std::string> files;
    std::istringstream lines(shellOutput("cd " + shellQuote(repo("")) + " && find dists/sid -type f -print0 | "
                                         "xargs -0 sha256sum"));
    // Extraction splits at white space, which holds as long as no path under dists contains any.
    for (std::string digest, path; lines >> digest >> path;) files[path] = digest;
    return files;
  }

  // A run that printed nothing gives an empty string, so a comparison fails with a readable
  // message where back() on an empty vector would be undefined.
  static std::string lastLine(const ToolRun& run) {
    const std::vector<std::string> lines = run.messages();
    return lines.empty() ? "" : lines.back();
  }

  // Holds the repository in repo/ and, beside it, the key's home, the cache and the apt client, so
  // none of these lie in the tree the tool works on.
  TempDir root_;
  ObjectStore* store_ = nullptr;
  // Names the key both in the SignWith setting and in the gpg exports that give the apt client its
  // keyring.
  std::string key_;
};

// The keys PUT below `bucketPrefix`, as the requests name them (decoded).
std::vector<std::string> putKeys(const std::vector<GatewayRequest>& requests, const std::string& bucketPrefix) {
  // Order and repeats are kept: callers check which key went first and last, and compare the
  // length with a set to find a key sent twice.
  std::vector<std::string> keys;
  for (const GatewayRequest& request : requests) {
    if (request.method != "PUT" || !request.target.starts_with(bucketPrefix)) continue;
    std::string key;
    const std::string encoded = request.target.substr(bucketPrefix.size());
    for (size_t i = 0; i < encoded.size(); ++i) {
      // Turns %XX back into its byte: for "world_2%2Bb1" the digits "2B" are 0x2B, which is '+',
      // and i skips both digits before the loop's own step. The bound makes sure two characters
      // follow the '%'; a '%' nearer the end is copied as it stands.
      if (encoded[i] == '%' && i + 2 < encoded.size()) {
        key += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        key += encoded[i];
      }
    }
    keys.push_back(key);
  }
  return keys;
}

// Follows one bucket through five runs: a cold one, one with nothing changed, one with an empty
// cache, one with a package added, and a last one with nothing changed. Each step takes a new
// request mark just before its run, so the log read afterwards belongs to that step alone.
TEST_F(ObjectStorePublishTest, AptReadsTheBucketAndRunsSendOnlyWhatChanged) {
  store_->createPublicBucket("apt-reads");
  writeSettings("s3://apt-reads/apt");
  ToolRun first = run();
  ASSERT_EQ(first.exitStatus, 0) << first.stderrText;
  EXPECT_NE(first.stderrText.find("Sent "), std::string::npos) << first.stderrText;

  shell("gpg --homedir " + shellQuote(root_ / "gnupg") + " --export " + key_ + " > " + shellQuote(root_ / "key.gpg") +
        " 2>/dev/null");
  AptClient client(root_, "client", "amd64", store_->endpoint() + "/apt-reads/apt", root_ / "key.gpg");
  Command update = client.run("apt-get update");
  EXPECT_EQ(update.exitStatus, 0) << update.output;
  // apt-get update can exit 0 after merely warning about an index it could not fetch, so its
  // output is searched as well.
  EXPECT_EQ(update.output.find("W:"), std::string::npos) << update.output;
  Command download = client.run("apt-get download hello docs");
  EXPECT_EQ(download.exitStatus, 0) << download.output;

  // Nothing changed: the listing is all there is.
  size_t mark = store_->requestMark();
  ToolRun second = run();
  ASSERT_EQ(second.exitStatus, 0) << second.stderrText;
  const std::vector<std::string> lines = second.messages();
  // The bucket holds only this repository, so its key count is the number the tool must report as
  // unchanged. This listing is also made after the mark; it passes the loop below because it is a
  // GET on the bucket too.
  const std::string objects = std::to_string(store_->keys("apt-reads").size());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Publishing to s3://apt-reads/apt: 0 objects to send (0 bytes), " + objects +
                          " unchanged, 0 to delete later"),
            lines.end())
      << second.stderrText;
  for (const GatewayRequest& request : store_->requestsSince(mark)) {
    EXPECT_EQ(request.method, "GET") << request.target;
    // The '?' straight after the bucket name admits requests on the bucket itself, and rules out
    // reading an object, whose target would go on with '/'.
    EXPECT_TRUE(request.target.starts_with("/apt-reads?")) << request.target;
  }

  // Nor does a run that has no record of what was sent: it asks about each
  // object once, and sends nothing.
  mark = store_->requestMark();
  // A different cache directory takes away the local record of earlier uploads while the bucket
  // stays as it was.
  ToolRun unrecorded = run({"XDG_CACHE_HOME=" + (root_ / "other-cache")});
  ASSERT_EQ(unrecorded.exitStatus, 0) << unrecorded.stderrText;
  size_t asked = 0;
  for (const GatewayRequest& request : store_->requestsSince(mark)) {
    EXPECT_TRUE(request.method == "GET" || request.method == "HEAD") << request.method << " " << request.target;
    asked += request.method == "HEAD" ? 1 : 0;
  }
  // The loop alone would also pass if the tool had asked nothing, so at least one HEAD is
  // required.
  EXPECT_GT(asked, 0u);

  // One package more: that package, and the dists files that changed or
  // are new (its indexes, their by-hash copies, the three Release files).
  const std::map<std::string, std::string> before = localDists();
  // The '+' and '~' in the version test how the name is escaped in the PUT, in the listing and in
  // apt's download at the end.
  buildDeb(repo("pool/main/w/world_2+b1~rc_amd64.deb"), controlFor("world", "2+b1~rc", "amd64"));
  // The gateway dates objects to the second, and apt asks "modified since":
  // an InRelease replaced within the second it was fetched reads as unchanged.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  mark = store_->requestMark();
  ToolRun third = run();
  ASSERT_EQ(third.exitStatus, 0) << third.stderrText;
  const std::vector<std::string> sent = putKeys(store_->requestsSince(mark), "/apt-reads/apt/");
  // The expected keys come from comparing the local tree before and after the run: a path counts
  // if it is new or its digest differs. The superseded record changes locally too, but must stay
  // out of the bucket.
  std::set<std::string> expected = {"pool/main/w/world_2+b1~rc_amd64.deb"};
  for (const auto& [path, digest] : localDists()) {
    if (path.ends_with("/by-hash/superseded")) continue;
    const auto old = before.find(path);
    if (old == before.end() || old->second != digest) expected.insert(path);
  }
  EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()), expected);
  // The set comparison hides repeats; equal sizes show that each key was sent once.
  EXPECT_EQ(sent.size(), expected.size());
  ASSERT_FALSE(sent.empty());
  // The order is what protects clients: the package goes before any index that names it, and
  // InRelease goes last, so whoever reads the new InRelease finds everything it leads to.
  EXPECT_EQ(sent.front(), "pool/main/w/world_2+b1~rc_amd64.deb");
  EXPECT_EQ(sent.back(), "dists/sid/InRelease");
  // Position of a key in the order sent. A missing key gives sent.size(), which would satisfy a
  // comparison as its right-hand side, so the checks below rely on the set comparison above having
  // found every key.
  const auto at = [&](const std::string& key) { return std::find(sent.begin(), sent.end(), key) - sent.begin(); };
  for (const std::string& key : sent) {
    if (key.find("/by-hash/") != std::string::npos) {
      EXPECT_LT(at(key), at("dists/sid/main/binary-amd64/Packages")) << key;
    }
  }
  EXPECT_LT(at("dists/sid/Release"), at("dists/sid/InRelease"));
  EXPECT_LT(at("dists/sid/Release.gpg"), at("dists/sid/InRelease"));
  EXPECT_EQ(std::find(sent.begin(), sent.end(), "dists/sid/main/binary-amd64/by-hash/superseded"), sent.end())
      << "the carry's own record is no object of the archive";
  // The same client updates again with its earlier lists in place, so this is the conditional
  // fetch that the pause above makes room for.
  update = client.run("apt-get update");
  EXPECT_EQ(update.exitStatus, 0) << update.output;
  EXPECT_EQ(client.run("apt-cache show world").exitStatus, 0) << update.output;

  // And again nothing changed, now that the tree carries superseded copies.
  mark = store_->requestMark();
  // This run must recognise the older by-hash copies as already sent, although the current Release
  // no longer names them.
  ASSERT_EQ(run().exitStatus, 0);
  for (const GatewayRequest& request : store_->requestsSince(mark)) EXPECT_EQ(request.method, "GET") << request.target;

  // A name with marks that are escaped in a request reads back as it is.
  Command world = client.run("apt-get download world");
  EXPECT_EQ(world.exitStatus, 0) << world.output;
}

// With a window of 2 seconds, the run after the removal only records docs for deletion, and the
// run made 2.5 seconds later carries it out. The package stays readable in between for clients
// that still hold the older indexes.
TEST_F(ObjectStorePublishTest, WhatLeftThePoolStaysForTheRetentionWindow) {
  store_->createPublicBucket("retention");
  writeSettings("s3://retention", "ByHashRetention: 2\n");
  ASSERT_EQ(run().exitStatus, 0);
  const std::string docs = "/retention/pool/main/d/docs_0.1_all.deb";
  ASSERT_EQ(store_->anonymousGet(docs).status, 200);
  shell("rm " + shellQuote(repo("pool/main/d/docs_0.1_all.deb")));
  ToolRun removed = run();
  ASSERT_EQ(removed.exitStatus, 0) << removed.stderrText;
  const std::vector<std::string> said = removed.messages();
  EXPECT_NE(std::find_if(said.begin(), said.end(),
                         [](const std::string& line) {
                           return line.starts_with("Publishing to s3://retention: ") &&
                                  line.ends_with(" unchanged, 1 to delete later");
                         }),
            said.end())
      << removed.stderrText;
  EXPECT_EQ(store_->anonymousGet(docs).status, 200) << "deleted before its window passed";
  // The list of waiting deletions is itself an object in the bucket.
  EXPECT_NE(store_->listing("retention").find(".mkaptrepo/pending-deletions"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ToolRun later = run();
  ASSERT_EQ(later.exitStatus, 0) << later.stderrText;
  EXPECT_EQ(store_->anonymousGet(docs).status, 404);
  const std::vector<std::string> lines = later.messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Deleted 1 object from s3://retention that a newer InRelease replaced more than 2 s ago"),
            lines.end())
      << later.stderrText;
}

TEST_F(ObjectStorePublishTest, LargeFilesGoUpInPartsAndStayUnchanged) {
  store_->createPublicBucket("large");
  writeSettings("s3://large");
  // 70 MiB of data that does not compress, in a package dpkg-deb reads.
  std::string payload = shellOutput("head -c 73400320 /dev/urandom | base64 -w 0 | head -c 73400320");
  // The payload is 73400320 bytes, which is 70 × 1024 × 1024. Base64 makes its input a third
  // longer, so the second head cuts it back, and -w 0 keeps line breaks out.
  writeFile(repo("pool/main/b/big_1_amd64.deb"),
            handMadeDeb({{"./control", controlFor("big", "1", "amd64")}}, {{"./usr/share/doc/big", payload}}));
  payload.clear();
  size_t mark = store_->requestMark();
  ToolRun first = run();
  ASSERT_EQ(first.exitStatus, 0) << first.stderrText;
  size_t parts = 0;
  bool started = false;
  for (const GatewayRequest& request : store_->requestsSince(mark)) {
    // A POST with the "uploads" query opens a multipart upload; each part then arrives as a PUT
    // carrying a partNumber. `started` stays true once the opening request has been seen.
    started = started || (request.method == "POST" && request.target == "/large/pool/main/b/big_1_amd64.deb?uploads=");
    parts += request.method == "PUT" && request.target.find("partNumber=") != std::string::npos ? 1 : 0;
  }
  EXPECT_TRUE(started);
  // The number follows from the file's size and the tool's part size, so changing either means
  // working it out again.
  EXPECT_EQ(parts, 5u);
  // Both sums read standard input, so both lines end in the same "-" in place of a file name and
  // can be compared whole.
  const std::string local = shellOutput("sha256sum < " + shellQuote(repo("pool/main/b/big_1_amd64.deb")));
  const std::string served = shellOutput("curl -sS " + shellQuote(store_->endpoint() + "/large/pool/main/b/big_1_amd64.deb") +
                                         " | sha256sum");
  EXPECT_EQ(served, local);

  // The ETag of an object sent in parts is not the plain MD5 of its content, so this run shows
  // that such an object is recognised too, without a HEAD or another upload.
  mark = store_->requestMark();
  ASSERT_EQ(run().exitStatus, 0);
  for (const GatewayRequest& request : store_->requestsSince(mark)) EXPECT_EQ(request.method, "GET") << request.target;
}

// A run refused InRelease (here by the bucket's policy) leaves the bucket
// serving the previous one and all it names; the next run completes the job.
TEST_F(ObjectStorePublishTest, AFailedRunLeavesThePreviousReleaseAndTheNextCompletesIt) {
  store_->createPublicBucket("heal");
  writeSettings("s3://heal");
  ASSERT_EQ(run().exitStatus, 0);
  shell("gpg --homedir " + shellQuote(root_ / "gnupg") + " --export " + key_ + " > " + shellQuote(root_ / "key.gpg") +
        " 2>/dev/null");
  AptClient client(root_, "client", "amd64", store_->endpoint() + "/heal", root_ / "key.gpg");
  ASSERT_EQ(client.run("apt-get update").exitStatus, 0);
  const std::string inRelease = store_->anonymousGet("/heal/dists/sid/InRelease").body;

  // Setting a bucket policy replaces the one before, so both policies below repeat this statement.
  // Without it the anonymous apt client would lose its access along with the tool's right to
  // write.
  const std::string read = R"({"Effect":"Allow","Principal":"*","Action":["s3:GetObject","s3:ListBucket"],)"
                           R"("Resource":["arn:aws:s3:::heal","arn:aws:s3:::heal/*"]})";
  // The Deny covers a single key, so the package, the indexes and the other Release files still go
  // up and the run fails at its last step.
  writeFile(root_ / "deny", R"({"Version":"2012-10-17","Statement":[)" + read +
                                R"(,{"Effect":"Deny","Principal":{"AWS":["arn:aws:iam:::user/test"]},)"
                                R"("Action":["s3:PutObject"],"Resource":["arn:aws:s3:::heal/dists/sid/InRelease"]}]})");
  writeFile(root_ / "allow", R"({"Version":"2012-10-17","Statement":[)" + read + "]}");
  // Dividing by 100 accepts any 2xx answer, for example 204 as well as 200.
  ASSERT_EQ(store_->signedRequest("PUT", "/heal?policy=", root_ / "deny").status / 100, 2);
  buildDeb(repo("pool/main/w/world_2_amd64.deb"), controlFor("world", "2", "amd64"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ToolRun refused = run();
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(lastLine(refused), "Failed to publish to s3://heal: PUT dists/sid/InRelease: HTTP 403 AccessDenied")
      << refused.stderrText;
  EXPECT_EQ(store_->anonymousGet("/heal/dists/sid/InRelease").body, inRelease);
  // Starting from empty lists makes the client fetch everything again, so the result rests on what
  // the bucket serves now and not on files from its first update.
  Command update = client.updateFromEmptyLists();
  EXPECT_EQ(update.exitStatus, 0) << update.output;
  EXPECT_EQ(client.run("apt-cache show hello").exitStatus, 0);
  // apt-cache show exits with 100 for a package it does not know: the new package may be in the
  // bucket already, but no index reachable from the old InRelease names it.
  EXPECT_EQ(client.run("apt-cache show world").exitStatus, 100);

  ASSERT_EQ(store_->signedRequest("PUT", "/heal?policy=", root_ / "allow").status / 100, 2);
  ToolRun healed = run();
  ASSERT_EQ(healed.exitStatus, 0) << healed.stderrText;
  update = client.run("apt-get update");
  EXPECT_EQ(update.exitStatus, 0) << update.output;
  EXPECT_EQ(client.run("apt-cache show world").exitStatus, 0) << update.output;
}

// Each case must end with status 1, give its own reason on the last line, keep the secret key out
// of the output and leave the bucket's listing as it was before the loop.
TEST_F(ObjectStorePublishTest, RefusalsLeaveTheBucketAsItWas) {
  store_->createPublicBucket("refusals");
  writeSettings("s3://refusals/apt");
  ASSERT_EQ(run().exitStatus, 0);
  const std::string listing = store_->listing("refusals");
  // Gives every case something to send; with nothing new, an unchanged listing would prove little.
  buildDeb(repo("pool/main/w/world_2_amd64.deb"), controlFor("world", "2", "amd64"));
  // An empty `endpoint` means the store's own; otherwise it is a whole settings line with its
  // newline. `environment` is passed to run() as its extra entries, and `wantStart` is compared
  // with the beginning of the last message only.
  struct Case {
    std::string name;
    std::string address;
    std::string endpoint;
    std::vector<std::string> environment;
    std::string wantStart;
  } cases[] = {
      {"wrong keys", "s3://refusals/apt", "", {"AWS_SECRET_ACCESS_KEY=wrong"},
       "Failed to publish to s3://refusals/apt: GET refusals: HTTP 403 SignatureDoesNotMatch"},
      {"missing bucket", "s3://nosuchbucket/apt", "", {},
       "Failed to publish to s3://nosuchbucket/apt: GET nosuchbucket: HTTP 404 NoSuchBucket"},
      {"unreachable endpoint", "s3://refusals/apt", "Endpoint: http://127.0.0.1:1\n", {},
       "Failed to publish to s3://refusals/apt: GET refusals: cannot reach http://127.0.0.1:1: Couldn't connect to server "
       "(after 8 attempts)"},
      // Found before the scan: the local tree stays as it was too.
      {"no secret key", "s3://refusals/apt", "", {"AWS_SECRET_ACCESS_KEY="},
       "Failed to publish to s3://refusals/apt: AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not"},
      {"bad address", "s3://Repo/apt", "", {},
       "Failed to read settings: mkaptrepo.conf: line 2: Publish 's3://Repo/apt' names bucket 'Repo', which is not a "
       "bucket name (3 to 63 lower-case letters, digits, dots and hyphens, a letter or digit at each end)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.endpoint.empty()) {
      writeSettings(c.address);
    } else {
      // Written by hand because writeSettings() puts in the store's endpoint.
      writeFile(repo("mkaptrepo.conf"), "SignWith: " + key_ + "\nPublish: " + c.address + "\n" + c.endpoint +
                                            "PathStyle: yes\n");
    }
    // Taken anew for each case, since an earlier refused run may already have changed the local
    // tree before it failed at the bucket.
    const auto localBefore = localDists();
    ToolRun refused = run(c.environment);
    EXPECT_EQ(refused.exitStatus, 1);
    // Selected by the case's name, so renaming that case in the table would silently drop these
    // two checks.
    if (c.name == "no secret key") {
      EXPECT_EQ(localDists(), localBefore);
      EXPECT_EQ(refused.stderrText.find("Scanning for .deb files"), std::string::npos) << refused.stderrText;
    }
    EXPECT_TRUE(lastLine(refused).starts_with(c.wantStart)) << refused.stderrText;
    EXPECT_EQ(refused.stderrText.find(store_->secretKey()), std::string::npos);
    EXPECT_EQ(store_->listing("refusals"), listing);
  }
}

// A new signing key changes no index, but clients that trust only the new
// key must find the bucket's InRelease signed by it.
TEST_F(ObjectStorePublishTest, ANewSigningKeyReachesTheBucket) {
  store_->createPublicBucket("rotation");
  writeSettings("s3://rotation");
  ASSERT_EQ(run().exitStatus, 0);
  const std::string home = root_ / "gnupg";
  // The empty passphrase lets gpg sign in the background without a prompt.
  shell("GNUPGHOME=" + shellQuote(home) + " gpg --batch --quiet --passphrase '' --quick-gen-key "
        "'second key <second@example.invalid>' ed25519 sign never >/dev/null 2>&1");
  // In gpg's colon format the fingerprint is the tenth field of an "fpr" record. awk stops at the
  // first, which belongs to the primary key and not to a subkey.
  std::string second = shellOutput("GNUPGHOME=" + shellQuote(home) + " gpg --batch --with-colons --list-secret-keys "
                                   "second@example.invalid 2>/dev/null | awk -F: '$1 == \"fpr\" { print $10; exit }'");
  if (second.ends_with('\n')) second.pop_back();
  ASSERT_EQ(second.size(), 40u);
  // writeSettings() would name the old key_, so the file is written here with the new one.
  writeFile(repo("mkaptrepo.conf"), "SignWith: " + second + "\nPublish: s3://rotation\nEndpoint: " +
                                        store_->endpoint() + "\nPathStyle: yes\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ToolRun rotated = run();
  ASSERT_EQ(rotated.exitStatus, 0) << rotated.stderrText;
  // Both signed forms are compared byte for byte with the local tree: InRelease carries its
  // signature inside, Release.gpg is the detached one.
  EXPECT_EQ(store_->anonymousGet("/rotation/dists/sid/InRelease").body, readFile(repo("dists/sid/InRelease")));
  EXPECT_EQ(store_->anonymousGet("/rotation/dists/sid/Release.gpg").body, readFile(repo("dists/sid/Release.gpg")));
}

// Another writer of the bucket leaves a key with a "." segment beside a
// live package; the tool may delete that key, never the package it
// resolves to.
TEST_F(ObjectStorePublishTest, AKeyWithADotSegmentNeverDeletesALivePackage) {
  store_->createPublicBucket("dots");
  // A window of 0 lets a key that no index names be deleted without a wait, so the next run can
  // reach the dangerous case at once.
  writeSettings("s3://dots", "ByHashRetention: 0\n");
  ASSERT_EQ(run().exitStatus, 0);
  writeFile(root_ / "junk", "junk\n");
  const std::string live = "/dots/pool/main/h/hello_1.0_amd64.deb";
  // curl normally folds "/./" out of a path before sending; --path-as-is keeps it. The body is
  // thrown away and -w prints the status code, which is all that is compared.
  ASSERT_EQ(shellOutput("curl -sS --path-as-is -o /dev/null -w '%{http_code}' --aws-sigv4 'aws:amz:" + store_->region() +
                        ":s3' --user " + shellQuote(store_->accessKey() + ":" + store_->secretKey()) +
                        " -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' -T " + shellQuote(root_ / "junk") + " " +
                        shellQuote(store_->endpoint() + "/dots/pool/main/h/./hello_1.0_amd64.deb")),
            "200");
  // Confirms that the gateway stored the key with its dot segment. Had it been folded, the upload
  // would have replaced the live package and the rest of the test would prove nothing.
  ASSERT_NE(store_->listing("dots").find("pool/main/h/./hello_1.0_amd64.deb"), std::string::npos)
      << store_->listing("dots");
  ToolRun next = run();
  EXPECT_EQ(next.exitStatus, 0) << next.stderrText;
  EXPECT_EQ(store_->anonymousGet(live).status, 200) << next.stderrText;
}

// Without ValidFor any more, the bucket's InRelease must lose its
// Valid-Until too, or clients refuse it once that date has passed.
TEST_F(ObjectStorePublishTest, DroppingValidForReachesTheBucket) {
  store_->createPublicBucket("validity");
  writeSettings("s3://validity", "ValidFor: 7d\n");
  ASSERT_EQ(run().exitStatus, 0);
  // Shows that the field was there to begin with, so its absence at the end means something. The
  // leading newline ties the match to the start of a line.
  ASSERT_NE(store_->anonymousGet("/validity/dists/sid/InRelease").body.find("\nValid-Until: "), std::string::npos);
  writeSettings("s3://validity");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ToolRun dropped = run();
  ASSERT_EQ(dropped.exitStatus, 0) << dropped.stderrText;
  EXPECT_EQ(store_->anonymousGet("/validity/dists/sid/InRelease").body.find("\nValid-Until: "), std::string::npos);
}

// Two codenames published from two trees into one prefix: each run leaves
// the other codename's tree alone, the pool files its indexes name too.
TEST_F(ObjectStorePublishTest, AnotherCodenamesPoolFilesAreLeftAlone) {
  store_->createPublicBucket("shared");
  // With no retention, a pool file wrongly taken for a leftover could be deleted by the very next
  // run and would show up as a 404 below.
  writeSettings("s3://shared/apt", "ByHashRetention: 0\n");
  const std::string other = root_ / "other";
  buildDeb(other + "/pool/main/o/other_1_amd64.deb", controlFor("other", "1", "amd64"));
  // Written by hand, as writeSettings() writes only to the first tree. Both trees use the same
  // bucket and prefix and differ in their codename.
  writeFile(other + "/mkaptrepo.conf", "SignWith: " + key_ + "\nCodename: stable\nPublish: s3://shared/apt\nEndpoint: " +
                                           store_->endpoint() + "\nPathStyle: yes\nByHashRetention: 0\n");
  const std::vector<std::string> environment = {"GNUPGHOME=" + (root_ / "gnupg"), "XDG_CACHE_HOME=" + (root_ / "cache"),
                                                "AWS_ACCESS_KEY_ID=" + store_->accessKey(),
                                                "AWS_SECRET_ACCESS_KEY=" + store_->secretKey()};
  ASSERT_EQ(run().exitStatus, 0);
  ToolRun stable = runTool(MKAPTREPO_BINARY, other, environment);
  ASSERT_EQ(stable.exitStatus, 0) << stable.stderrText;
  // This second run of the first tree is the one under test: other_1_amd64.deb is now in the
  // shared pool, and none of this tree's own indexes name it.
  ToolRun sid = run();
  ASSERT_EQ(sid.exitStatus, 0) << sid.stderrText;
  EXPECT_EQ(store_->anonymousGet("/shared/apt/pool/main/o/other_1_amd64.deb").status, 200) << sid.stderrText;
  EXPECT_EQ(store_->anonymousGet("/shared/apt/pool/main/h/hello_1.0_amd64.deb").status, 200) << sid.stderrText;
}

}  // namespace
}  // namespace testing_support
