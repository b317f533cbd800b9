// End-to-end: publishing into a real S3 gateway through a proxy that counts
// the tool's requests and fails them on demand. Package clients reading the
// bucket anonymously never see a broken archive while runs upload, are
// killed half-way or meet 503s and resets; the run after a killed one heals
// the bucket; and a run sends what changed, nothing more.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/apt_client.h"
#include "support/fault_proxy.h"
#include "support/object_store.h"
#include "support/repository_fixture.h"
#include "support/update_loop.h"

using namespace testing_support;

namespace {

using namespace std::chrono_literals;

constexpr const char* kPrefix = "repo";

// Where a client fetches the file `name` of a Release by its digest.
std::string byHashPath(const std::string& name, const std::string& digest) {
  const size_t slash = name.rfind('/');
  return (slash == std::string::npos ? "" : name.substr(0, slash + 1)) + "by-hash/SHA256/" + digest;
}

// The "SHA256:" section of a Release text: name, then digest and size.
std::map<std::string, std::pair<std::string, std::string>> releaseDigests(const std::string& release) {
  std::map<std::string, std::pair<std::string, std::string>> named;
  bool inSection = false;
  for (const std::string& line : linesOf(release)) {
    if (!line.starts_with(" ")) {
      inSection = line == "SHA256:";
      continue;
    }
    if (!inSection) continue;
    std::istringstream words(line);
    std::string digest, size, name;
    words >> digest >> size >> name;
    named[name] = {digest, size};
  }
  return named;
}

class ObjectStoreClientsTest : public RepositoryTest {
 protected:
  void SetUp() override {
    if (::system("command -v apt-get >/dev/null 2>&1") != 0) GTEST_SKIP() << "apt-get is not installed";
    MKAPTREPO_REQUIRE_OBJECT_STORE(store_);
    const std::string& endpoint = store_->endpoint();
    gatewayPort_ = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    auto started = FaultProxy::start(gatewayPort_);
    ASSERT_OK(started);
    proxy_ = std::move(*started);
    home_ = work_ / "gnupg";
    key_ = throwawayKey(home_);
    ASSERT_EQ(key_.size(), 40u);
    shell("gpg --homedir " + shellQuote(home_) + " --export " + key_ + " > " + shellQuote(work_ / "key.gpg") +
          " 2>/dev/null");
  }

  void TearDown() override {
    if (!home_.empty()) shell("GNUPGHOME=" + shellQuote(home_) + " gpgconf --kill gpg-agent", false);
  }

  // The repository publishes into `bucket` (made public here) through the proxy.
  void publishInto(const std::string& bucket) {
    bucket_ = bucket;
    store_->createPublicBucket(bucket);
    writeFile(repo("mkaptrepo.conf"), "Publish: s3://" + bucket + "/" + kPrefix + "\nEndpoint: " + proxy_->endpoint() +
                                          "\nPathStyle: yes\nRegion: " + ObjectStore::region() + "\n");
  }

  std::vector<std::string> environment() const {
    return {"GNUPGHOME=" + home_,
            "MKAPTREPO_SIGNING_KEY=" + key_,
            "AWS_ACCESS_KEY_ID=" + store_->accessKey(),
            "AWS_SECRET_ACCESS_KEY=" + store_->secretKey(),
            "AWS_SHARED_CREDENTIALS_FILE=" + work_ / "no-credentials",
            "MKAPTREPO_CACHE=" + work_ / "scan.db",
            "XDG_CACHE_HOME=" + work_ / "cache",
            "MKAPTREPO_BY_HASH_RETENTION=" + retention_};
  }

  ToolRun publish() const { return runTool(MKAPTREPO_BINARY, dir_.path(), environment()); }

  // The same in the background, standard error to `log`.
  pid_t startPublish(const std::string& log) const {
    std::string command = "cd " + shellQuote(dir_.path()) + " && exec env";
    for (const std::string& entry : environment()) command += " " + shellQuote(entry);
    return spawnAsShellWould({"/bin/sh", "-c", command + " " + shellQuote(MKAPTREPO_BINARY)},
                             [&](posix_spawn_file_actions_t* actions) {
                               posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, log.c_str(),
                                                                O_WRONLY | O_CREAT | O_TRUNC, 0644);
                               posix_spawn_file_actions_adddup2(actions, STDOUT_FILENO, STDERR_FILENO);
                             });
  }

  void addPackage(const std::string& name, const std::string& arch) {
    const std::string path = "pool/main/" + name.substr(0, 1) + "/" + name + "_1_" + arch + ".deb";
    buildDeb(repo(path), controlFor(name, "1", arch));
    pool_[name] = path;
  }

  void removePackage(const std::string& name) {
    ASSERT_EQ(::unlink(repo(pool_.at(name)).c_str()), 0) << name;
    pool_.erase(name);
  }

  std::set<std::string> poolNames() const {
    std::set<std::string> names;
    for (const auto& [name, path] : pool_) names.insert(name);
    return names;
  }

  std::string objectPath(const std::string& relative) const {
    return "/" + bucket_ + "/" + kPrefix + "/" + relative;
  }

  // The bucket as a client of its InRelease finds it: every file the
  // Release names, by digest (and by name, unless `byNameToo` is false), and
  // every package its Packages indexes name, there with the size and
  // SHA-256 named (sha256sum the oracle). Returns the packages' names.
  std::set<std::string> checkBucketWhole(bool byNameToo = true) const {
    const HttpReply inRelease = store_->anonymousGet(objectPath("dists/sid/InRelease"));
    EXPECT_EQ(inRelease.status, 200);
    std::vector<std::tuple<std::string, std::string, std::string>> wanted;  // path, digest, size
    std::set<std::string> packages;
    for (const auto& [name, digestAndSize] : releaseDigests(inRelease.body)) {
      const auto& [digest, size] = digestAndSize;
      if (byNameToo) wanted.emplace_back("dists/sid/" + name, digest, size);
      wanted.emplace_back("dists/sid/" + byHashPath(name, digest), digest, size);
      if (!name.ends_with("/Packages")) continue;
      std::string filename, poolDigest, poolSize;
      const std::string packagesPath = objectPath("dists/sid/" + byHashPath(name, digest));
      for (const std::string& line : linesOf(store_->anonymousGet(packagesPath).body + "\n")) {
        if (line.starts_with("Package: ")) packages.insert(line.substr(9));
        if (line.starts_with("Filename: ")) filename = line.substr(10);
        if (line.starts_with("SHA256: ")) poolDigest = line.substr(8);
        if (line.starts_with("Size: ")) poolSize = line.substr(6);
        if (line.empty() && !filename.empty()) {
          wanted.emplace_back(filename, poolDigest, poolSize);
          filename.clear();
        }
      }
    }
    TempDir fetched;
    for (size_t at = 0; at < wanted.size(); ++at) {
      const auto& [path, digest, size] = wanted[at];
      const HttpReply object = store_->anonymousGet(objectPath(path));
      EXPECT_EQ(object.status, 200) << path;
      EXPECT_EQ(std::to_string(object.body.size()), size) << path;
      writeFile(fetched / std::to_string(at), object.body);
    }
    const std::vector<std::string> sums =
        linesOf(shellOutput("cd " + shellQuote(fetched.path()) + " && for f in $(seq 0 " +
                            std::to_string(static_cast<long>(wanted.size()) - 1) + "); do sha256sum $f; done"));
    EXPECT_EQ(sums.size(), wanted.size());
    for (size_t at = 0; at < std::min(sums.size(), wanted.size()); ++at) {
      EXPECT_EQ(sums[at].substr(0, 64), std::get<1>(wanted[at])) << std::get<0>(wanted[at]);
    }
    return packages;
  }

  ObjectStore* store_ = nullptr;
  int gatewayPort_ = 0;
  std::unique_ptr<FaultProxy> proxy_;
  std::string bucket_;
  std::string retention_ = "900";
  TempDir work_;  // outside the repository: the key's home, the clients, the logs, the cache
  std::string home_;
  std::string key_;
  std::map<std::string, std::string> pool_;  // the packages in the pool, by name
};

}  // namespace

TEST_F(ObjectStoreClientsTest, ClientsNeverSeeABrokenArchiveWhileRunsUpload) {
  publishInto("clients");
  // Superseded objects go while the clients poll: the window is a few of
  // their updates long.
  retention_ = "4";
  for (int i = 0; i < 20; ++i) addPackage("base" + std::to_string(100 + i), i % 3 == 0 ? "all" : "amd64");
  const ToolRun first = publish();
  ASSERT_EQ(first.exitStatus, 0) << first.stderrText;
  std::set<std::string> published = poolNames();
  EXPECT_EQ(checkBucketWhole(), published);

  // One client reads the gateway directly, one through a proxy that holds
  // every request a while: it reads the indexes well after the InRelease.
  auto slowStarted = FaultProxy::start(gatewayPort_);
  ASSERT_OK(slowStarted);
  FaultProxy& slowProxy = **slowStarted;
  slowProxy.setDelay(300ms);
  const std::string path = std::string("/") + bucket_ + "/" + kPrefix;
  const AptClient plainClient(work_, "plain-client", "amd64", store_->endpoint() + path, work_ / "key.gpg",
                              kStrictClient);
  const AptClient slowClient(work_, "slow-client", "amd64", slowProxy.endpoint() + path, work_ / "key.gpg",
                             kStrictClient);
  const AptClient checker(work_, "checker", "amd64", store_->endpoint() + path, work_ / "key.gpg", kStrictClient);
  UpdateLoop plainLoop(plainClient);
  UpdateLoop slowLoop(slowClient);

  // After each run a client sees a whole archive: that of the last run that
  // finished, or for a killed run the one it was about to publish.
  auto checkPublished = [&](const std::set<std::string>& orThese) {
    Command update = checker.updateFromEmptyLists();
    ASSERT_EQ(update.exitStatus, 0) << update.output;
    ASSERT_TRUE(problems(update.output).empty()) << update.output;
    const std::vector<std::string> listed = linesOf(checker.run("apt-cache pkgnames").output);
    const std::set<std::string> seen(listed.begin(), listed.end());
    if (seen == orThese) published = orThese;
    ASSERT_EQ(seen, published);
  };

  enum class Step { kNormal, kKilled, kFaulted };
  const struct {
    const char* name;
    Step step;
    int killAtPut = 0;  // killed as the proxy sees its PUT of this number
  } steps[] = {
      {"a normal run", Step::kNormal},
      {"killed at its first upload", Step::kKilled, 1},
      {"the run after the kill", Step::kNormal},
      {"killed after a few uploads", Step::kKilled, 5},
      {"the run after the kill", Step::kNormal},
      {"requests failing for a while", Step::kFaulted},
      {"a normal run", Step::kNormal},
      {"killed late in its uploads", Step::kKilled, 9},
      {"the run after the kill", Step::kNormal},
  };
  std::atomic<pid_t> tool = 0;
  std::atomic<int> puts = 0;
  std::atomic<int> killAt = 0;
  proxy_->onRequest([&](const ProxiedRequest& request) {
    if (request.method != "PUT" || ++puts != killAt) return;
    eventually([&] { return tool != 0; });
    ::kill(tool, SIGKILL);
  });
  int change = 0;
  auto runSteps = [&] {
    for (const auto& step : steps) {
      SCOPED_TRACE(std::string(step.name) + ", step " + std::to_string(change + 1));
      // Every run follows a change to the pool: a package comes or goes.
      if (++change % 2 == 1) {
        addPackage("added" + std::to_string(change), change % 4 == 1 ? "amd64" : "all");
      } else {
        removePackage("base" + std::to_string(100 + change));
      }
      const std::set<std::string> inPool = poolNames();
      switch (step.step) {
        case Step::kNormal: {
          const ToolRun run = publish();
          ASSERT_EQ(run.exitStatus, 0) << run.stderrText;
          published = inPool;
          EXPECT_EQ(checkBucketWhole(), inPool);
          break;
        }
        case Step::kFaulted: {
          // Fewer faults than a request has attempts: each request gets
          // through, however they fall; the first is the listing's.
          proxy_->clearRequests();
          proxy_->injectNext(7, {Fault::kSlowDown, Fault::kReset, Fault::kResetMidBody});
          const ToolRun run = publish();
          ASSERT_EQ(run.exitStatus, 0) << run.stderrText;
          published = inPool;
          int faulted = 0;
          for (const ProxiedRequest& request : proxy_->requests()) faulted += request.faulted ? 1 : 0;
          EXPECT_EQ(faulted, 7);
          EXPECT_EQ(checkBucketWhole(), inPool);
          break;
        }
        case Step::kKilled: {
          const std::string log = work_ / ("run-" + std::to_string(change) + ".log");
          puts = 0;
          killAt = step.killAtPut;
          tool = startPublish(log);
          const int status = waitFor(tool);
          tool = 0;
          killAt = 0;
          // Every run here sends more objects than the kill waits for.
          EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << "\n" << readFile(log);
          // The bucket serves the InRelease before it, whole by digest, as
          // clients fetch; the index files under their own names may be
          // those of the killed run already, sent before its InRelease.
          EXPECT_EQ(checkBucketWhole(false), published);
          break;
        }
      }
      ASSERT_NO_FATAL_FAILURE(checkPublished(inPool));
    }
  };
  runSteps();
  proxy_->onRequest(nullptr);

  eventually([&] { return plainLoop.updates() >= 3 && slowLoop.updates() >= 3; });
  plainLoop.join();
  slowLoop.join();
  for (const auto* loop : {&plainLoop, &slowLoop}) {
    SCOPED_TRACE(loop == &plainLoop ? "plain client" : "slow client");
    EXPECT_GE(loop->updates(), 3);
    EXPECT_EQ(loop->failures().size(), 0u) << "of " << loop->updates() << " updates; the first:\n"
                                           << (loop->failures().empty() ? "" : loop->failures().front());
  }
}

TEST_F(ObjectStoreClientsTest, ARunSendsWhatChangedAndNothingMore) {
  publishInto("counted");
  for (int i = 0; i < 20; ++i) addPackage("base" + std::to_string(100 + i), i % 3 == 0 ? "all" : "amd64");
  const ToolRun cold = publish();
  ASSERT_EQ(cold.exitStatus, 0) << cold.stderrText;
  const size_t objects = store_->keys(bucket_).size();

  // Nothing changed: the bucket's listing, and the tool's own state object
  // read, but no object sent, looked at or deleted.
  proxy_->clearRequests();
  const ToolRun unchanged = publish();
  ASSERT_EQ(unchanged.exitStatus, 0) << unchanged.stderrText;
  int listings = 0;
  for (const ProxiedRequest& request : proxy_->requests()) {
    SCOPED_TRACE(request.method + " " + request.path + "?" + request.query);
    const bool listing = request.method == "GET" && (request.path == "/" + bucket_ || request.path == "/" + bucket_ + "/") &&
                         request.query.find("list-type=2") != std::string::npos;
    const bool ownState = request.method == "GET" && request.path.starts_with(objectPath(".mkaptrepo/"));
    EXPECT_TRUE(listing || ownState);
    listings += listing ? 1 : 0;
  }
  EXPECT_GE(listings, 1);
  EXPECT_LE(static_cast<size_t>(listings), objects / 1000 + 1);

  // One package added: that package, and the files of dists that are new
  // or changed in the local tree (its indexes, their by-hash copies, the
  // three Release files), each sent once; nothing deleted within the window.
  const auto before = releaseDigests(readFile(repo("dists/sid/Release")));
  addPackage("added", "amd64");
  proxy_->clearRequests();
  const ToolRun added = publish();
  ASSERT_EQ(added.exitStatus, 0) << added.stderrText;
  std::multiset<std::string> wanted = {objectPath(pool_.at("added")), objectPath("dists/sid/InRelease"),
                                       objectPath("dists/sid/Release"), objectPath("dists/sid/Release.gpg")};
  for (const auto& [name, digestAndSize] : releaseDigests(readFile(repo("dists/sid/Release")))) {
    const auto was = before.find(name);
    if (was != before.end() && was->second == digestAndSize) continue;
    wanted.insert(objectPath("dists/sid/" + name));
    wanted.insert(objectPath("dists/sid/" + byHashPath(name, digestAndSize.first)));
  }
  std::multiset<std::string> sent;
  for (const ProxiedRequest& request : proxy_->requests()) {
    // Left out: the tool's own record of what waits for deletion.
    if (request.method == "PUT" && !request.path.starts_with(objectPath(".mkaptrepo/"))) sent.insert(request.path);
    EXPECT_NE(request.method, "DELETE") << request.path;
  }
  EXPECT_EQ(sent, wanted);
  EXPECT_EQ(checkBucketWhole(), poolNames());
}

// A run stopped while the bucket is behind the local tree has not published
// what it says it did: it ends with status 1 and says so, however slowly
// the server answers.
TEST_F(ObjectStoreClientsTest, ARunStoppedDuringTheUploadDoesNotReportSuccess) {
  publishInto("stopped");
  addPackage("hello", "amd64");
  std::atomic<pid_t> tool = 0;
  std::atomic<bool> signalled = false;
  proxy_->setDelay(std::chrono::milliseconds(15000));
  proxy_->onRequest([&](const ProxiedRequest&) {
    if (signalled.exchange(true)) return;
    eventually([&] { return tool != 0; });
    ::kill(tool, SIGTERM);
  });
  const std::string log = work_ / "stopped.log";
  tool = startPublish(log);
  const int status = waitFor(tool);
  proxy_->onRequest(nullptr);
  proxy_->setDelay(std::chrono::milliseconds(0));
  EXPECT_TRUE(signalled);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << readFile(log);
  EXPECT_EQ(store_->anonymousGet("/stopped/" + std::string(kPrefix) + "/dists/sid/InRelease").status, 404);
}

// A pool file the uploader swaps for a link to a file of the host once the
// scan has read it (here, as the bucket is listed) never goes out: the
// upload sends only what has the size and digest the index gives.
TEST_F(ObjectStoreClientsTest, APoolFileSwappedAfterTheScanIsNotSent) {
  publishInto("swapped");
  addPackage("hello", "amd64");
  writeFile(work_ / "secret", "private key material\n");
  std::atomic<bool> swapped = false;
  proxy_->onRequest([&](const ProxiedRequest&) {
    if (swapped.exchange(true)) return;
    shell("ln -sf " + shellQuote(work_ / "secret") + " " + shellQuote(repo(pool_["hello"])));
  });
  proxy_->clearRequests();
  const ToolRun run = publish();
  proxy_->onRequest(nullptr);
  EXPECT_TRUE(swapped);
  EXPECT_EQ(run.exitStatus, 1) << run.stderrText;
  for (const ProxiedRequest& request : proxy_->requests()) {
    EXPECT_FALSE(request.method == "PUT" && request.path.ends_with("/hello_1_amd64.deb")) << request.path;
  }
}
