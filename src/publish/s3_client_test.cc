/*
 * Runs S3Client against a small HTTP server on the loopback address, so that libcurl, signing,
 * retries and parsing work together as they do in use. Each test scripts the server's replies,
 * sends a request or a listing, and compares the outcome with the request heads the server
 * recorded. The server answers on its own thread, one request per connection, and its list of
 * requests is shared under a lock. Targets are named variables because a client keeps a reference
 * to its own.
 */
#include "publish/s3_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "support/test_support.h"

namespace {

// A loopback server that answers each connection with the next of its
// scripted replies ("" drops the connection unanswered, as a reset does),
// and keeps what each request said.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname below tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening before the constructor returns means a client can connect at once, even if the
    // thread has not reached accept4 yet.
    EXPECT_EQ(::listen(listener_, 16), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    // Started last, when the listener is ready and all members exist, those declared after thread_
    // included.
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown above makes the waiting accept4 fail, which ends serve. The descriptor is
    // closed only after the join, so the thread never uses a number that has been given to
    // something else.
    thread_.join();
    ::close(listener_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A copy made under the lock, as the thread may still be adding. A request is recorded before
  // its answer goes out, so once send has returned, every request it had answered is here.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }

  // "Connection: close" makes libcurl open a new connection for the next request, which serve
  // relies on to move to the next reply. Extra header lines must each end in "\r\n".
  static std::string reply(int status, const std::string& body, const std::string& headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + headers + "\r\n" + body;
  }

 private:
  void serve() {
    for (size_t next = 0;; ++next) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      std::string request;
      char block[4096];
      size_t end;
      // Stops at the blank line that ends the head; the rest of the request is not waited for. If
      // the client hangs up early, `end` is npos and substr keeps all that came.
      while ((end = request.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::read(connection, block, sizeof block);
        if (n <= 0) break;
        request.append(block, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> hold(lock_);
        requests_.push_back(request.substr(0, end));
      }
      // Past the end of the script the last reply repeats, so one 503 is enough for a server that
      // never recovers. The script must hold at least one entry.
      const std::string& answer = next < replies_.size() ? replies_[next] : replies_.back();
      if (!answer.empty() && ::write(connection, answer.data(), answer.size()) < 0) ADD_FAILURE() << "write";
      ::close(connection);
    }
  }

  std::vector<std::string> replies_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> requests_;
};

// Path style keeps the bucket out of the host name: "repo.127.0.0.1" would have to be resolved
// first.
ObjectStoreTarget targetAt(const std::string& endpoint) {
  ObjectStoreTarget target;
  target.bucket = "repo";
  target.endpoint = endpoint;
  target.pathStyle = true;
  return target;
}

// At namespace scope because clients hold a reference to it. The empty session token also takes
// quotedServerText past its skip of empty secrets.
const SigningKeys kKeys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};

TEST(S3Client, RetriesWhatMayPassAndStopsAtWhatWillNot) {
  ASSERT_OK(startObjectStoreRequests());
  const std::string slowDown = "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>";
  struct Case {
    std::string name;
    std::vector<std::string> replies;
    // Connections accepted, the dropped one included: 503, a drop, 500 and 200 make four.
    size_t wantRequests;
    // The whole message, so it also proves that only Code and Message are quoted: the
    // AWSAccessKeyId element in the 403 case must not appear, and the escape byte shows as \x1B.
    std::string wantFailure;  // empty: success
  } cases[] = {
      {"503 SlowDown, a reset, a 500, then success",
       {ScriptedServer::reply(503, slowDown), "", ScriptedServer::reply(500, ""), ScriptedServer::reply(200, "")},
       4, ""},
      {"429 without a body, then success", {ScriptedServer::reply(429, ""), ScriptedServer::reply(200, "")}, 2, ""},
      {"403 at once",
       {ScriptedServer::reply(403, "<Error><Code>InvalidAccessKeyId</Code><Message>No such key\x1B[2J</Message>"
                                   "<AWSAccessKeyId>AKIDEXAMPLE</AWSAccessKeyId></Error>")},
       1, "PUT pool/a+b.deb: HTTP 403 InvalidAccessKeyId: No such key\\x1B[2J"},
      {"404 NoSuchBucket at once",
       {ScriptedServer::reply(404, "<Error><Code>NoSuchBucket</Code><Message></Message></Error>")}, 1,
       "PUT pool/a+b.deb: HTTP 404 NoSuchBucket"},
      {"503 for ever", {ScriptedServer::reply(503, slowDown)}, 8,
       "PUT pool/a+b.deb: HTTP 503 SlowDown: Please reduce your request rate. (after 8 attempts)"},
      {"a redirect is not followed", {ScriptedServer::reply(307, "", "Location: http://127.0.0.1:1/\r\n")}, 1,
       "PUT pool/a+b.deb: HTTP 307"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so that replies and counts start from nothing.
    ScriptedServer server(c.replies);
    const ObjectStoreTarget target = targetAt(server.endpoint());
    auto client = S3Client::open(target, kKeys);
    ASSERT_OK(client);
    // "payload" is the body. The empty text after it leaves the hash to send, which is why the
    // same x-amz-content-sha256 is expected on every attempt.
    auto reply = (*client)->send({"PUT", "pool/a+b.deb", {}, "", "payload", "", {{"x-amz-meta-sha256", "abc"}}, false});
    if (c.wantFailure.empty()) {
      EXPECT_OK(reply);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message, c.wantFailure);
    }
    const std::vector<std::string> requests = server.requests();
    EXPECT_EQ(requests.size(), c.wantRequests);
    for (const std::string& request : requests) {
      // The "+" must be sent as %2B while the slash stays as it is.
      EXPECT_TRUE(request.starts_with("PUT /repo/pool/a%2Bb.deb HTTP/1.1\r\n")) << request;
      EXPECT_NE(request.find("\r\nx-amz-content-sha256: 239f59ed55e737c77147cf55ad0c1b030b6d7ee748a7426952f9b852d5a935e5"),
                std::string::npos)
          << request;
      EXPECT_NE(request.find("\r\nAuthorization: AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/"), std::string::npos);
      // The secret takes part in the signature but must never travel itself.
      EXPECT_EQ(request.find(kKeys.secretAccessKey), std::string::npos);
    }
  }
}

TEST(S3Client, ListsEveryPage) {
  ASSERT_OK(startObjectStoreRequests());
  // An empty token makes the last page, any other one a page that promises more.
  const auto page = [](const std::string& keys, const std::string& token) {
    return ScriptedServer::reply(200, "<ListBucketResult>" + keys +
                                          (token.empty() ? "<IsTruncated>false</IsTruncated>"
                                                         : "<IsTruncated>true</IsTruncated><NextContinuationToken>" +
                                                               token + "</NextContinuationToken>") +
                                          "</ListBucketResult>");
  };
  const std::string a = "<Contents><Key>apt/a</Key><Size>1</Size><ETag>\"e1\"</ETag></Contents>";
  const std::string b = "<Contents><Key>apt/b</Key><Size>2</Size><ETag>\"e2\"</ETag></Contents>";
  // The first token holds "/", "+" and "=", which must be encoded to come back unchanged. The last
  // page has no keys and still ends the listing properly.
  ScriptedServer server({page(a, "1/x+y="), page(b, "2"), page("", "")});
  const ObjectStoreTarget target = targetAt(server.endpoint());
  auto client = S3Client::open(target, kKeys);
  ASSERT_OK(client);
  auto objects = (*client)->listObjects("apt/");
  ASSERT_OK(objects);
  ASSERT_EQ(objects->size(), 2u);
  EXPECT_EQ((*objects)[1].key, "apt/b");
  // The quotes around the ETag are gone.
  EXPECT_EQ((*objects)[1].etag, "e2");
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[0].starts_with("GET /repo?list-type=2&prefix=apt%2F HTTP/1.1\r\n")) << requests[0];
  // listObjects adds the token last, yet it comes first here: the query is sorted by name.
  EXPECT_TRUE(requests[1].starts_with("GET /repo?continuation-token=1%2Fx%2By%3D&list-type=2&prefix=apt%2F HTTP/1.1\r\n"))
      << requests[1];
  EXPECT_TRUE(requests[2].starts_with("GET /repo?continuation-token=2&list-type=2&prefix=apt%2F HTTP/1.1\r\n"))
      << requests[2];

  // The only reply repeats: the first page gives "same", and the second, asked for with "same",
  // gives it again, which ends the listing.
  ScriptedServer looping({page(a, "same")});
  // A variable of its own, since the new client refers to it until the end of the test.
  const ObjectStoreTarget loopingTarget = targetAt(looping.endpoint());
  client = S3Client::open(loopingTarget, kKeys);
  ASSERT_OK(client);
  objects = (*client)->listObjects("");
  ASSERT_FALSE(objects);
  EXPECT_EQ(objects.error().message, "GET repo: the listing gives the same page again");
}

TEST(S3Client, AnEndpointNobodyAnswersIsNamed) {
  ASSERT_OK(startObjectStoreRequests());
  // Relies on nothing listening on port 1. A refused connection may pass, so all eight attempts
  // are made and the test can take some five seconds.
  const ObjectStoreTarget target = targetAt("http://127.0.0.1:1");
  auto client = S3Client::open(target, kKeys);
  ASSERT_OK(client);
  auto reply = (*client)->send({"GET", "", {{"list-type", "2"}}, "", "", "", {}, false});
  ASSERT_FALSE(reply);
  // Includes libcurl's own words for the failure, so it depends on the wording of the library in
  // use.
  EXPECT_EQ(reply.error().message,
            "GET repo: cannot reach http://127.0.0.1:1: Couldn't connect to server (after 8 attempts)");
}

// A server may hand out tokens in a cycle, or ever new ones: the listing
// ends once it comes back to a page it has had.
TEST(S3Client, AListingThatComesBackToAnEarlierTokenStops) {
  ASSERT_OK(startObjectStoreRequests());
  const auto page = [](const std::string& key, const std::string& token) {
    return ScriptedServer::reply(200, "<ListBucketResult><Contents><Key>" + key +
                                          "</Key><Size>1</Size></Contents><IsTruncated>true</IsTruncated>"
                                          "<NextContinuationToken>" + token + "</NextContinuationToken></ListBucketResult>");
  };
  // The first page gives A, the second B, the third A again, which is already known. The last
  // reply would end the listing with success, so a client that compared only neighbouring tokens
  // would get through.
  ScriptedServer server({page("apt/a", "A"), page("apt/b", "B"), page("apt/a", "A"), page("apt/b", "B"),
                         ScriptedServer::reply(200, "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>")});
  const ObjectStoreTarget target = targetAt(server.endpoint());
  auto client = S3Client::open(target, kKeys);
  ASSERT_OK(client);
  auto objects = (*client)->listObjects("apt/");
  EXPECT_FALSE(objects);
  // Stopped on the third page, before the known token was asked for again.
  EXPECT_EQ(server.requests().size(), 3u);
}

// What a server names (a key it listed, its error text) reaches the log as
// one line of bounded length.
TEST(S3Client, AFailureIsOneShortLine) {
  ASSERT_OK(startObjectStoreRequests());
  struct Case {
    std::string name;
    std::string key;
    std::string reply;
  } cases[] = {
      {"a key with a line break", "pool/x\n2026/12/18 08:00:00 --- Repository generation complete! ---",
       ScriptedServer::reply(403, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>")},
      {"a message of 8 MiB", "pool/a.deb",
       ScriptedServer::reply(403, "<Error><Code>AccessDenied</Code><Message>" + std::string(size_t{8} << 20, 'M') +
                                      "</Message></Error>")},
  };
  // The first case tests the escaping of the key in `what`. In the second the reply is under the
  // 16 MiB limit, so it is read and parsed in full, and its message is then cut to 256 bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.reply});
    const ObjectStoreTarget target = targetAt(server.endpoint());
    auto client = S3Client::open(target, kKeys);
    ASSERT_OK(client);
    // The true at the end accepts a 404 as an answer; a 403 must fail all the same.
    auto reply = (*client)->send({"DELETE", c.key, {}, "", "", "", {}, true});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message.find('\n'), std::string::npos) << reply.error().message;
    // Leaves room for the request's name, the status and the escaped key beside the shortened
    // message.
    EXPECT_LT(reply.error().message.size(), 1024u);
  }
}

}  // namespace
