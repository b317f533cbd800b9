// End-to-end: package clients that update over and over, from empty lists,
// over HTTP on loopback, never see a broken archive: not while the
// repository is rebuilt, nor after a run that fails, is stopped or is killed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "support/apt_client.h"
#include "support/update_loop.h"
#include "support/repository_fixture.h"

using namespace testing_support;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Starts `argv` as a shell would, with standard output and error going to
// the file `output`.
pid_t spawn(const std::vector<std::string>& argv, const std::string& output) {
  return spawnAsShellWould(argv, [&](posix_spawn_file_actions_t* actions) {
    posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(actions, STDOUT_FILENO, STDERR_FILENO);
  });
}

// One HTTP server on 127.0.0.1 over a directory, ended with the test.
class HttpServer {
 public:
  HttpServer(const std::string& directory, const std::string& delaySeconds, const std::string& log) {
    const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    const std::string script = MKAPTREPO_SOURCE_DIR "/tests/support/delaying_http_server.py";
    pid_ = spawn({python, script, directory, delaySeconds, "300"}, log);
    eventually([&] {
      const std::string printed = readFile(log);
      const std::string first = printed.substr(0, printed.find('\n'));
      if (first.starts_with("port ") && first.size() > 5) url_ = "http://127.0.0.1:" + first.substr(5) + "/";
      return !url_.empty();
    });
  }
  ~HttpServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      waitFor(pid_);
    }
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

enum class Fault { kNone, kBadUpload, kMissingKey, kStopSignal, kKill };

class AptPollingTest : public RepositoryTest {
 protected:
  void TearDown() override {
    if (!home_.empty()) shell("GNUPGHOME=" + shellQuote(home_) + " gpgconf --kill gpg-agent", false);
  }

  // Starts the tool in the repository; its standard error goes to `log`.
  pid_t start(const std::vector<std::string>& environment, const std::string& log) const {
    std::string command = "cd " + shellQuote(dir_.path()) + " && exec env";
    for (const std::string& entry : environment) command += " " + shellQuote(entry);
    return spawn({"/bin/sh", "-c", command + " " + shellQuote(MKAPTREPO_BINARY)}, log);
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

  TempDir work_;  // outside the served tree: the key's home, the clients, the logs
  std::string home_;
  std::map<std::string, std::string> pool_;  // the sound packages in the pool, by name
};

}  // namespace

TEST_F(AptPollingTest, ClientsNeverSeeABrokenArchive) {
  if (::system("command -v apt-get >/dev/null 2>&1") != 0) GTEST_SKIP() << "apt-get is not installed";
  for (int i = 0; i < 30; ++i) {
    addPackage("base" + std::to_string(100 + i), i % 3 == 0 ? "all" : "amd64");
  }
  home_ = work_ / "gnupg";
  const std::string key = throwawayKey(home_);
  ASSERT_EQ(key.size(), 40u);
  const std::vector<std::string> environment = {"GNUPGHOME=" + home_, "MKAPTREPO_SIGNING_KEY=" + key,
                                                "MKAPTREPO_BY_HASH_RETENTION=120"};
  auto normalRun = [&] {
    const Clock::time_point begin = Clock::now();
    ToolRun result = runTool(MKAPTREPO_BINARY, dir_.path(), environment);
    return std::pair{result, Clock::now() - begin};
  };
  auto [first, firstDuration] = normalRun();
  ASSERT_EQ(first.exitStatus, 0) << first.stderrText;
  Clock::duration normalDuration = firstDuration;
  std::set<std::string> published = poolNames();
  shell("gpg --homedir " + shellQuote(home_) + " --export " + key + " > " + shellQuote(work_ / "key.gpg") +
        " 2>/dev/null");

  // The slow server answers all but InRelease seconds late: a client reads
  // the indexes long after the Release that names them.
  const HttpServer plainServer(dir_.path(), "0", work_ / "plain-server.log");
  const HttpServer slowServer(dir_.path(), "2", work_ / "slow-server.log");
  ASSERT_FALSE(plainServer.url().empty()) << readFile(work_ / "plain-server.log");
  ASSERT_FALSE(slowServer.url().empty()) << readFile(work_ / "slow-server.log");
  const AptClient plainClient(work_, "plain-client", "amd64", plainServer.url(), work_ / "key.gpg", kStrictClient);
  const AptClient slowClient(work_, "slow-client", "amd64", slowServer.url(), work_ / "key.gpg", kStrictClient);
  const AptClient checker(work_, "checker", "amd64", plainServer.url(), work_ / "key.gpg", kStrictClient);
  UpdateLoop plainLoop(plainClient);
  UpdateLoop slowLoop(slowClient);

  // After every run, whatever it came to, a client sees a whole archive:
  // the packages of the last successful run, or for a killed run those it
  // was about to publish.
  auto checkPublished = [&](const std::set<std::string>& orThese) {
    Command update = checker.updateFromEmptyLists();
    ASSERT_EQ(update.exitStatus, 0) << update.output;
    ASSERT_TRUE(problems(update.output).empty()) << update.output;
    Command names = checker.run("apt-cache pkgnames");
    const std::vector<std::string> listed = linesOf(names.output);
    const std::set<std::string> seen(listed.begin(), listed.end());
    if (seen == orThese) published = orThese;
    ASSERT_EQ(seen, published) << names.output;
  };

  const struct Step {
    const char* name;
    Fault fault;
    // For a stop signal: the program whose first call with these arguments
    // holds still until the signal comes.
    std::string gatedProgram = "";
    std::string gatedArguments = "";
  } steps[] = {
      {"a normal run", Fault::kNone},
      {"a truncated upload", Fault::kBadUpload},
      {"a normal run once the upload is gone", Fault::kNone},
      {"a signing key the keyring lacks", Fault::kMissingKey},
      {"a normal run", Fault::kNone},
      {"SIGTERM during the scan", Fault::kStopSignal, "dpkg-deb", "--ctrl-tarfile"},
      {"a normal run", Fault::kNone},
      {"SIGTERM while signing", Fault::kStopSignal, "gpg", "--clearsign"},
      {"a normal run", Fault::kNone},
      {"SIGKILL at a random moment", Fault::kKill},
      {"a normal run after the kill", Fault::kNone},
      {"SIGKILL at a random moment", Fault::kKill},
      {"a normal run after the kill", Fault::kNone},
  };
  std::mt19937 random(std::random_device{}());
  const std::string truncated = repo("pool/main/u/upload_1_amd64.deb");
  int change = 0;
  // Stops at the first broken archive; what the polling clients saw until
  // then is reported all the same.
  auto runSteps = [&] {
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(step.name) + ", step " + std::to_string(change + 1));
      // Every run follows a change to the pool: a package comes or goes.
      ::unlink(truncated.c_str());
      if (++change % 2 == 1) {
        addPackage("added" + std::to_string(change), change % 4 == 1 ? "amd64" : "all");
      } else {
        removePackage("base" + std::to_string(100 + change));
      }
      const std::set<std::string> inPool = poolNames();
      const std::string log = work_ / ("run-" + std::to_string(change) + ".log");
      std::vector<std::string> faultEnvironment = environment;
      switch (step.fault) {
        case Fault::kNone: {
          auto [result, duration] = normalRun();
          ASSERT_EQ(result.exitStatus, 0) << result.stderrText;
          normalDuration = duration;
          published = inPool;
          break;
        }
        case Fault::kBadUpload: {
          // The first half of a real package, as an upload cut short leaves it.
          const std::string whole = readFile(repo(pool_.begin()->second));
          writeFile(truncated, whole.substr(0, whole.size() / 2));
          ToolRun result = runTool(MKAPTREPO_BINARY, dir_.path(), environment);
          EXPECT_EQ(result.exitStatus, 1) << result.stderrText;
          break;
        }
        case Fault::kMissingKey: {
          faultEnvironment.push_back("MKAPTREPO_SIGNING_KEY=0123456789ABCDEF0123456789ABCDEF01234567");
          ToolRun result = runTool(MKAPTREPO_BINARY, dir_.path(), faultEnvironment);
          EXPECT_EQ(result.exitStatus, 1) << result.stderrText;
          break;
        }
        case Fault::kStopSignal: {
          // The gated call notes that it holds by making `holding`, then
          // waits (30 s at most) for the signal to end it.
          const std::string holding = work_ / ("holding-" + std::to_string(change));
          const std::string wrappers = work_ / ("wrappers-" + std::to_string(change));
          writeScript(wrappers + "/" + step.gatedProgram,
                      "case \" $* \" in *' " + step.gatedArguments + " '*)\n"
                      "  if mkdir \"$HOLDING\" 2>/dev/null; then\n"
                      "    i=0; while [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done\n"
                      "  fi;;\n"
                      "esac\n"
                      "exec /usr/bin/" + step.gatedProgram + " \"$@\"\n");
          faultEnvironment.push_back("PATH=" + wrappers + ":" + std::getenv("PATH"));
          faultEnvironment.push_back("HOLDING=" + holding);
          const pid_t tool = start(faultEnvironment, log);
          EXPECT_TRUE(eventually([&] { return exists(holding); })) << readFile(log);
          ::kill(tool, SIGTERM);
          const int status = waitFor(tool);
          EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << readFile(log);
          break;
        }
        case Fault::kKill: {
          const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(normalDuration).count();
          const auto delay = std::uniform_int_distribution<long long>(0, limit)(random);
          SCOPED_TRACE("killed after " + std::to_string(delay) + " ms of a normal run's " + std::to_string(limit));
          const pid_t tool = start(environment, log);
          std::this_thread::sleep_for(std::chrono::milliseconds(delay));
          ::kill(tool, SIGKILL);
          const int status = waitFor(tool);
          if (WIFEXITED(status)) {
            EXPECT_EQ(WEXITSTATUS(status), 0) << readFile(log);
            published = inPool;
          }
          ASSERT_NO_FATAL_FAILURE(checkPublished(inPool));
          continue;
        }
      }
      ASSERT_NO_FATAL_FAILURE(checkPublished(published));
    }
  };
  runSteps();

  // Each client goes on until it has done a few updates, however slow.
  eventually([&] { return plainLoop.updates() >= 3 && slowLoop.updates() >= 3; });
  plainLoop.join();
  slowLoop.join();
  for (const auto* loop : {&plainLoop, &slowLoop}) {
    SCOPED_TRACE(loop == &plainLoop ? "plain client" : "slow client");
    EXPECT_GE(loop->updates(), 3);
    EXPECT_EQ(loop->failures().size(), 0u) << "of " << loop->updates() << " updates; the first:\n"
                                           << (loop->failures().empty() ? "" : loop->failures().front());
  }
  verifySignatures(home_, key);
}
