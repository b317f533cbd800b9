#include "support/object_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/test_support.h"

namespace testing_support {
namespace {

// The longest that one step of the start may take; it also becomes the gateway's own init timeout.
constexpr int kStepSeconds = 120;

// Looks through PATH as execvp() will, with a default list when PATH is unset.
bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream entries(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(entries, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The names are separated by blanks; an empty result means that everything needed is there.
std::string missingPrograms() {
  std::string missing;
  for (const char* program : {"ceph-mon", "ceph-osd", "radosgw", "radosgw-admin", "ceph", "monmaptool", "curl"}) {
    if (!onPath(program)) missing += std::string(missing.empty() ? "" : " ") + program;
  }
  return missing;
}

// Two digits for each byte, so randomHex(10) has 20 characters.
std::string randomHex(size_t bytes) {
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::string hex;
  for (size_t i = 0; i < bytes; ++i) {
    char digits[3];
    // The cast keeps the value within 0 to 255, so it prints as two digits and fits the three
    // bytes with its end mark.
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(random.get()));
    hex += digits;
  }
  return hex;
}

std::string randomUuid() {
  std::string hex = randomHex(16);
  // The 32 digits are cut into groups of 8, 4, 4, 4 and 12.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Binding to port 0 makes the kernel pick a port, or 0 is returned on failure. Nothing holds the
// port after the close, so another process may take it; start() therefore tries the gateway on up
// to three ports.
int freeLoopbackPort() {
  int socketFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socketFd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(socketFd);
  return port;
}

// waitpid() gives 0 only while the child runs. The call that finds it ended also reaps it, and
// later calls fail with -1, so the answer stays true when asked again.
bool exited(int pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) != 0;
}

// A daemon in the foreground, its output into `logPath`. It is killed when
// this process dies, so a test binary that is killed takes its cluster along.
int spawnDaemon(const std::vector<std::string>& argv, const std::string& logPath) {
  // Built before fork(), so that the child needs no memory allocation for it. execvp() wants the
  // list to end with a null pointer.
  std::vector<char*> pointers;
  for (const std::string& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died between fork() and prctl(), the death signal would never come. The changed
  // parent id shows this, and the child gives up.
  if (::getppid() != parent) ::_exit(127);
  int in = ::open("/dev/null", O_RDONLY);
  // Appending keeps the output of earlier gateway attempts, which share one file.
  int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
  // The signal mask survives exec. A SIGTERM blocked in the test process would stay blocked in the
  // daemon, and stop() would have to wait and kill it.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execvp(pointers[0], pointers.data());
  ::_exit(127);
}

// Guards against a process id that now belongs to some other program: the command line must name
// this cluster's configuration.
bool ourDaemon(int pid, const std::string& conf) {
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string words((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  // Arguments in /proc are each ended by a zero byte. Including it means an argument has to end
  // with the path, so a longer path that merely starts with it does not match.
  return words.find(conf + '\0') != std::string::npos;
}

// Clusters of earlier test binaries that were killed before their teardown:
// their daemons ended with them, their directories did not.
void removeAbandonedScratch(const std::string& base) {
  DIR* dir = ::opendir(base.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> abandoned;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!name.starts_with("mkaptrepo-s3-")) continue;
    const std::string path = base + "/" + name;
    const std::string owner = readFile(path + "/owner");
    // A directory lacking the marker file or an owner is left alone; it may be one that another
    // process is just setting up.
    if (!exists(path + "/.objectstore-scratch") || owner.empty()) continue;
    // Signal 0 only tests for existence. EPERM also means alive, under another user.
    if (::kill(std::atoi(owner.c_str()), 0) == 0 || errno == EPERM) continue;
    std::istringstream pids(readFile(path + "/pids"));
    for (int pid; pids >> pid;) {
      if (ourDaemon(pid, path + "/ceph.conf")) ::kill(pid, SIGKILL);
    }
    abandoned.push_back(path);
  }
  ::closedir(dir);
  // Deleted after the scan, so the directory does not change while readdir() walks it.
  for (const std::string& path : abandoned) shell("rm -rf " + shellQuote(path), false);
}

std::string tail(const std::string& path, size_t lines) {
  std::istringstream in(readFile(path));
  std::vector<std::string> all;
  for (std::string line; std::getline(in, line);) all.push_back(line);
  std::string text;
  // With 20 lines and a limit of 8 this starts at 12. The comparison keeps the unsigned difference
  // from wrapping around for short files.
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) text += all[i] + "\n";
  return text;
}

// "&amp;" has to come last: "&amp;lt;" stands for the text "&lt;", and decoding the ampersand
// first would turn it into "<".
std::string decodeEntities(std::string text) {
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto& [entity, character] : kEntities) {
    // Stepping over the character just put in keeps it from being read as the start of another
    // entity.
    for (size_t at = 0; (at = text.find(entity, at)) != std::string::npos; at += 1) {
      text.replace(at, std::string(entity).size(), character);
    }
  }
  return text;
}

// Escapes everything but the unreserved characters: "a/b=" becomes "a%2Fb%3D". The unsigned type
// matters, since isalnum() must not get a negative value.
std::string urlEncode(const std::string& text) {
  std::string encoded;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      encoded += escape;
    }
  }
  return encoded;
}

// `arguments` goes into a shell command as it is, so callers quote their own parts. When no answer
// comes, curl prints 000 and the status is 0, which lets start() poll a gateway that is not up
// yet.
HttpReply curlRequest(const std::string& arguments) {
  TempDir scratch;
  const std::string status = shellOutput("curl -sS -m 60 -o " + shellQuote(scratch / "body") + " -D " +
                                         shellQuote(scratch / "headers") + " -w '%{http_code}' " + arguments +
                                         " 2>" + shellQuote(scratch / "err") + " || true");
  return {std::atoi(status.c_str()), readFile(scratch / "body"), readFile(scratch / "headers")};
}

}  // namespace

// The instance belongs to the static pointer and is stopped when the process exits. Null with a
// text in `whyNot` means programs are not installed; null with none means that the start failed,
// which the first call has already reported as a test failure.
ObjectStore* ObjectStore::shared(std::string& whyNot) {
  static std::unique_ptr<ObjectStore> store;
  static bool tried = false;
  if (tried) {
    if (store == nullptr) whyNot = missingPrograms().empty() ? "" : "the S3 gateway's programs are missing";
    return store.get();
  }
  // Set before the attempt, so a failed start, which can take minutes, is not repeated by every
  // test.
  tried = true;
  if (const std::string missing = missingPrograms(); !missing.empty()) {
    whyNot = "the S3 gateway cannot run here: " + missing +
             " not found (apt-get install --no-install-recommends radosgw ceph-mon ceph-osd curl)";
    return nullptr;
  }
  std::unique_ptr<ObjectStore> started(new ObjectStore());
  std::string failure;
  if (!started->start(failure)) {
    // `failure` already holds the ends of the logs, which stop() may delete with the directory.
    ADD_FAILURE() << "the S3 gateway did not start: " << failure;
    started->stop();
    return nullptr;
  }
  store = std::move(started);
  return store.get();
}

ObjectStore::~ObjectStore() { stop(); }

// The order matters: the monitor must run before an OSD can be registered, and the OSD must be
// active before the gateway starts. On failure the daemons started so far are left to stop().
bool ObjectStore::start(std::string& failure) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  // Admin sockets are Unix sockets, whose paths are short.
  if (base.size() > 40) base = "/tmp";
  removeAbandonedScratch(base);
  std::string pattern = base + "/mkaptrepo-s3-XXXXXX";
  // mkdtemp() writes the chosen name over the X's, so `pattern` is the real path afterwards. dir_
  // is set only now, so a failure here leaves stop() nothing to delete.
  if (::mkdtemp(pattern.data()) == nullptr) {
    failure = "mkdtemp in " + base + " failed";
    return false;
  }
  dir_ = pattern;
  conf_ = dir_ + "/ceph.conf";
  // These two files let removeAbandonedScratch() recognise the directory in a later run if this
  // process is killed.
  writeFile(dir_ + "/.objectstore-scratch", "");
  writeFile(dir_ + "/owner", std::to_string(::getpid()) + "\n");
  for (const char* sub : {"mon", "osd/0", "run", "log", "rgw", "crash", "tmp"}) {
    shell("mkdir -p " + shellQuote(dir_ + "/" + sub));
  }
  const std::string log = dir_ + "/log";
  // A lambda, so the logs are read at the moment of failure and not now.
  auto logTails = [&] {
    std::string text;
    for (const char* name : {"setup.log", "mon.a.log", "osd.0.log", "client.rgw.a.log", "radosgw.out"}) {
      text += "\n--- " + std::string(name) + "\n" + tail(log + "/" + name, 8);
    }
    return text;
  };
  const int monitorPort = freeLoopbackPort();
  const std::string fsid = randomUuid();
  accessKey_ = randomHex(10);
  for (char& c : accessKey_) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  secretKey_ = randomHex(20);
  // With a single OSD, pools must accept one copy, hence the sizes of 1. The memstore keeps
  // objects in memory. `log_file` is relied on elsewhere: $name makes it osd.0.log, searched
  // below, and client.rgw.a.log, which accessLog() parses.
  writeFile(conf_,
            "[global]\n"
            "fsid = " + fsid + "\n"
            "mon_host = v2:127.0.0.1:" + std::to_string(monitorPort) + "\n"
            "public_addr = 127.0.0.1\ncluster_addr = 127.0.0.1\npublic_network = 127.0.0.0/8\n"
            "ms_bind_ipv4 = true\nms_bind_ipv6 = false\nms_bind_msgr1 = false\n"
            "auth_cluster_required = none\nauth_service_required = none\nauth_client_required = none\n"
            "ms_mon_client_mode = crc\n"
            "run_dir = " + dir_ + "/run\nadmin_socket = " + dir_ + "/run/$name.asok\n"
            "pid_file = " + dir_ + "/run/$name.pid\nlog_file = " + log + "/$name.log\n"
            "log_to_stderr = false\nerr_to_stderr = false\nmon_cluster_log_file = " + log + "/cluster.log\n"
            "crash_dir = " + dir_ + "/crash\ntmp_dir = " + dir_ + "/tmp\nkeyring = " + dir_ + "/keyring\n"
            "osd_pool_default_size = 1\nosd_pool_default_min_size = 1\n"
            "osd_pool_default_pg_num = 8\nosd_pool_default_pgp_num = 8\n"
            "osd_pool_default_pg_autoscale_mode = off\nosd_crush_chooseleaf_type = 0\n"
            "mon_allow_pool_size_one = true\nmon_warn_on_pool_no_redundancy = false\n"
            "mon_warn_on_insecure_global_id_reclaim_allowed = false\n"
            "mon_data_avail_warn = 1\nmon_data_avail_crit = 0\n"
            // Pool creation commits at once rather than once a second: a 2 s start, not 17 s.
            "paxos_propose_interval = 0.01\npaxos_min_wait = 0.001\n"
            "[mon]\nmon_data = " + dir_ + "/mon/$name\nmon_allow_pool_delete = true\n"
            "[osd]\nosd_data = " + dir_ + "/osd/$id\nosd_objectstore = memstore\n"
            "memstore_device_bytes = 4294967296\n"
            // Without its own auth line the gateway waits for cephx for 300 s.
            "[client.rgw.a]\nauth_client_required = none\nrgw_data = " + dir_ + "/rgw\n"
            "rgw_init_timeout = " + std::to_string(kStepSeconds) + "\nrgw_thread_pool_size = 64\n");
  const std::string setupLog = " >>" + shellQuote(log + "/setup.log") + " 2>&1";
  const std::string conf = " -c " + shellQuote(conf_);
  const std::string timeout = "timeout " + std::to_string(kStepSeconds) + " ";
  // The monitor's store is made from the monitor map, so the map comes first.
  if (shell("monmaptool --create --fsid " + fsid + " --addv a '[v2:127.0.0.1:" + std::to_string(monitorPort) +
                "]' " + shellQuote(dir_ + "/monmap") + setupLog, false) != 0 ||
      shell("ceph-mon" + conf + " --mkfs -i a --monmap " + shellQuote(dir_ + "/monmap") + setupLog, false) != 0) {
    failure = "the monitor could not be made" + logTails();
    return false;
  }
  // Written again after each spawn, so the list on disk is complete enough for a later run to end
  // what this one leaves behind.
  auto recordPids = [&] {
    std::string text;
    for (int pid : pids_) text += std::to_string(pid) + "\n";
    writeFile(dir_ + "/pids", text);
  };
  pids_.push_back(spawnDaemon({"ceph-mon", "-f", "-c", conf_, "-i", "a"}, log + "/ceph-mon.out"));
  recordPids();
  const std::string osdUuid = randomUuid();
  const std::string osdId = shellOutput(timeout + "ceph" + conf + " --connect-timeout " +
                                        std::to_string(kStepSeconds) + " osd new " + osdUuid + " 2>>" +
                                        shellQuote(log + "/setup.log") + " || true");
  // The command prints the new OSD's number. It must be 0, as the directory osd/0 and the daemon's
  // arguments are fixed to that.
  if (osdId != "0\n" ||
      shell("ceph-osd" + conf + " -i 0 --mkfs --osd-uuid " + osdUuid + setupLog, false) != 0) {
    failure = "the OSD could not be made" + logTails();
    return false;
  }
  pids_.push_back(spawnDaemon({"ceph-osd", "-f", "-c", conf_, "-i", "0"}, log + "/ceph-osd.out"));
  recordPids();
  // A gateway started before the OSD is active stalls its first request.
  auto until = [&](auto ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStepSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready()) return true;
      for (int pid : pids_) {
        if (exited(pid)) return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  // The OSD's own log is the signal here; this text has to match what the daemon writes.
  if (!until([&] { return readFile(log + "/osd.0.log").find("state: booting -> active") != std::string::npos; })) {
    failure = "the OSD did not become active" + logTails();
    return false;
  }
  // A port taken meanwhile makes the gateway exit: then another port.
  for (int attempt = 0;; ++attempt) {
    const int port = freeLoopbackPort();
    endpoint_ = "http://127.0.0.1:" + std::to_string(port);
    pids_.push_back(spawnDaemon({"radosgw", "-f", "-c", conf_, "-n", "client.rgw.a", "--rgw-frontends",
                                 "beast endpoint=127.0.0.1:" + std::to_string(port)},
                                log + "/radosgw.out"));
    recordPids();
    if (until([&] { return anonymousGet("/").status == 200; })) break;
    // Another port helps only if the gateway itself exited. One that runs but does not answer, or
    // a third failure, ends the start.
    if (attempt == 2 || !exited(pids_.back())) {
      failure = "the gateway did not answer on " + endpoint_ + logTails();
      return false;
    }
    // The dead process must leave the list, or the next until() would see it as exited and give up
    // at once.
    pids_.pop_back();
  }
  // The keys are chosen here and passed in, so signedRequest() can use them without reading the
  // command's output.
  if (shell(timeout + "radosgw-admin" + conf + " -n client.admin user create --uid=test --display-name=test"
                " --access-key=" + accessKey_ + " --secret-key=" + secretKey_ + " >" +
                shellQuote(dir_ + "/user.json") + " 2>>" + shellQuote(log + "/setup.log"), false) != 0) {
    failure = "the gateway's user could not be made" + logTails();
    return false;
  }
  // The first bucket makes the index and data pools: take that time here,
  // not in the first test.
  writeFile(dir_ + "/tmp/warm", "warm\n");
  // The object is deleted before its bucket because S3 refuses to delete a bucket that is not
  // empty.
  if (signedRequest("PUT", "/objectstore-warmup").status != 200 ||
      signedRequest("PUT", "/objectstore-warmup/o", dir_ + "/tmp/warm").status != 200 ||
      signedRequest("DELETE", "/objectstore-warmup/o").status != 204 ||
      signedRequest("DELETE", "/objectstore-warmup").status != 204) {
    failure = "the warm-up requests failed" + logTails();
    return false;
  }
  return true;
}

// Ends the daemons in reverse order, so the gateway goes before the OSD and the monitor it uses. A
// second call does nothing, as both the list and dir_ are cleared; the destructor relies on that
// after a failed start.
void ObjectStore::stop() {
  for (auto pid = pids_.rbegin(); pid != pids_.rend(); ++pid) {
    if (exited(*pid)) continue;
    ::kill(*pid, SIGTERM);
    bool ended = false;
    // 150 tries of 100 ms give each daemon about 15 seconds before it is killed.
    for (int tries = 0; tries < 150 && !ended; ++tries) {
      ended = exited(*pid);
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ended) {
      ::kill(*pid, SIGKILL);
      waitFor(*pid);
    }
  }
  pids_.clear();
  // A directory kept through this variable lasts until a later start in the same base directory
  // finds its owner gone.
  if (!dir_.empty() && std::getenv("MKAPTREPO_KEEP_OBJECT_STORE") == nullptr) {
    shell("rm -rf " + shellQuote(dir_), false);
  }
  dir_.clear();
}

// Lets anyone read and list the bucket. The assertions end only this function, so a caller that
// depends on the bucket has to check for a fatal failure itself.
void ObjectStore::createPublicBucket(const std::string& bucket) const {
  ASSERT_EQ(signedRequest("PUT", "/" + bucket).status, 200) << bucket;
  TempDir scratch;
  const std::string arn = "arn:aws:s3:::" + bucket;
  writeFile(scratch / "policy",
            R"({"Version":"2012-10-17","Statement":[)"
            R"({"Effect":"Allow","Principal":"*","Action":["s3:GetObject"],"Resource":[")" + arn + R"(/*"]},)"
            // Without ListBucket a missing key answers 403, and apt wants 404.
            R"({"Effect":"Allow","Principal":"*","Action":["s3:ListBucket"],"Resource":[")" + arn + R"("]}]})");
  const HttpReply reply = signedRequest("PUT", "/" + bucket + "?policy=", scratch / "policy");
  ASSERT_TRUE(reply.status == 200 || reply.status == 204) << reply.status << " " << reply.body;
}

HttpReply ObjectStore::anonymousGet(const std::string& path) const {
  return curlRequest(shellQuote(endpoint_ + path));
}

// `pathAndQuery` must already be percent-encoded, as it is appended to the endpoint unchanged. The
// header UNSIGNED-PAYLOAD leaves the body's hash out of the signature.
HttpReply ObjectStore::signedRequest(const std::string& method, const std::string& pathAndQuery,
                                     const std::string& bodyFile) const {
  std::string arguments = "--aws-sigv4 'aws:amz:" + region() + ":s3' --user " +
                          shellQuote(accessKey_ + ":" + secretKey_) +
                          " -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD'";
  // -I tells curl that no body follows; with -X HEAD it would wait for the announced length.
  if (method == "HEAD") {
    arguments += " -I";
  } else if (!bodyFile.empty()) {
    arguments += " -X " + method + " -T " + shellQuote(bodyFile);
  } else {
    arguments += " -X " + method;
    // Without a body curl sends no length for these methods by itself, so it is stated.
    if (method == "PUT" || method == "POST") arguments += " -H 'Content-Length: 0'";
  }
  return curlRequest(arguments + " " + shellQuote(endpoint_ + pathAndQuery));
}

// One line for each object, "key size etag", gathered over all pages. An entry with key a&amp;b,
// size 5 and etag &quot;x&quot; becomes: a&b 5 "x". A page that fails marks the test as failed and
// returns the lines so far.
std::string ObjectStore::listing(const std::string& bucket) const {
  static const std::regex kContents("<Contents>(.*?)</Contents>");
  static const std::regex kKey("<Key>(.*?)</Key>");
  static const std::regex kSize("<Size>(.*?)</Size>");
  static const std::regex kETag("<ETag>(.*?)</ETag>");
  static const std::regex kToken("<NextContinuationToken>(.*?)</NextContinuationToken>");
  std::string lines;
  std::string token;
  do {
    // The token may hold characters such as '+', '/' or '=', which mean something else in a query,
    // so it is encoded.
    const HttpReply reply = signedRequest(
        "GET", "/" + bucket + "?list-type=2" + (token.empty() ? "" : "&continuation-token=" + urlEncode(token)));
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (reply.status != 200) return lines;
    for (auto it = std::sregex_iterator(reply.body.begin(), reply.body.end(), kContents);
         it != std::sregex_iterator(); ++it) {
      // A named copy, because the matches below point into it and need it to stay alive.
      const std::string contents = (*it)[1];
      std::smatch key, size, etag;
      std::regex_search(contents, key, kKey);
      std::regex_search(contents, size, kSize);
      std::regex_search(contents, etag, kETag);
      lines += decodeEntities(key[1]) + " " + std::string(size[1]) + " " + decodeEntities(etag[1]) + "\n";
    }
    std::smatch next;
    // A page without a token is the last one; the empty string ends the loop.
    token = std::regex_search(reply.body, next, kToken) ? decodeEntities(next[1]) : "";
  } while (!token.empty());
  return lines;
}

std::vector<std::string> ObjectStore::keys(const std::string& bucket) const {
  std::vector<std::string> names;
  std::istringstream in(listing(bucket));
  // The key is what stands before the first blank of a listing line: pool/a.deb from 'pool/a.deb
  // 12 "x"'.
  for (std::string line; std::getline(in, line);) names.push_back(line.substr(0, line.find(' ')));
  return names;
}

// Reads the whole log at each call, so an index into the result stays the same as the log grows.
// Lines of other kinds are skipped.
std::vector<GatewayRequest> ObjectStore::accessLog() const {
  static const std::regex kLine(R"(beast: 0x[0-9a-f]+: \S+ - (\S+) \[[^\]]*\] "(\S+) (\S+) [^"]*" (\d+) )");
  std::vector<GatewayRequest> requests;
  std::istringstream in(readFile(dir_ + "/log/client.rgw.a.log"));
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (std::regex_search(line, match, kLine)) {
      // The pattern finds the user first, then method, target and status; the braces put the user
      // third. A line with 'test [...] "GET /b/k HTTP/1.1" 200 ' gives GET, /b/k, test, 200.
      requests.push_back({match[2], match[3], match[1], std::atoi(std::string(match[4]).c_str())});
    }
  }
  return requests;
}

// Returns the index just after a marker request in the log. The log may lag behind the answers, so
// this waits until the marker shows up; if it never does, the test is marked as failed and the
// result is 0.
size_t ObjectStore::requestMark() const {
  // The counter makes each marker unique, so an older one cannot be mistaken for it.
  const std::string marker = "/mkaptrepo-marker-" + std::to_string(++markers_);
  anonymousGet(marker);
  size_t mark = 0;
  EXPECT_TRUE(eventually([&] {
    const std::vector<GatewayRequest> log = accessLog();
    // Searched from the end, where the newest entries are. The decrement inside the test lets the
    // unsigned index reach 0 without wrapping.
    for (size_t i = log.size(); i-- > 0;) {
      if (log[i].target == marker) {
        mark = i + 1;
        return true;
      }
    }
    return false;
  })) << "the gateway's log lacks " << marker;
  return mark;
}

// `mark` comes from an earlier requestMark(). Taking a new mark first makes sure that the log has
// been written at least up to that point.
std::vector<GatewayRequest> ObjectStore::requestsSince(size_t mark) const {
  const size_t end = requestMark();
  const std::vector<GatewayRequest> log = accessLog();
  std::vector<GatewayRequest> requests;
  // `end` lies one past the closing marker, so i + 1 < end stops before it: with mark 5 and the
  // marker at 7, end is 8 and entries 5 and 6 are returned.
  for (size_t i = mark; i + 1 < end && i < log.size(); ++i) {
    // Markers sent by other calls in between are not the test's own requests.
    if (!log[i].target.starts_with("/mkaptrepo-marker-")) requests.push_back(log[i]);
  }
  return requests;
}

}  // namespace testing_support
