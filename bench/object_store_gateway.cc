// The benchmark's object store: the tests' gateway (a one-node Ceph cluster
// on loopback) with the counting proxy in front, driven over standard input
// by bench/object-store.sh. Prints, once ready:
//   endpoint=http://127.0.0.1:PORT   (the proxy: point the tool and curl here)
//   access_key=...  secret_key=...   ready
// then answers one line each to:
//   bucket NAME   a new public bucket               -> "ok"
//   empty NAME    every object of NAME deleted      -> "ok"
//   counts        the requests through the proxy since the last counts, by
//                 kind: "puts=N lists=N gets=N heads=N deletes=N posts=N"
// and stops the gateway at the end of its input.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "support/fault_proxy.h"
#include "support/object_store.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

std::string counts(FaultProxy& proxy) {
  int puts = 0, lists = 0, gets = 0, heads = 0, deletes = 0, posts = 0;
  for (const ProxiedRequest& request : proxy.requests()) {
    // A listing is a GET of the bucket itself: "/bucket" or "/bucket/".
    const size_t second = request.path.find('/', 1);
    const bool ofBucket = second == std::string::npos || second + 1 == request.path.size();
    if (request.method == "PUT") ++puts;
    if (request.method == "GET") ++(ofBucket ? lists : gets);
    if (request.method == "HEAD") ++heads;
    if (request.method == "DELETE") ++deletes;
    if (request.method == "POST") ++posts;
  }
  proxy.clearRequests();
  return "puts=" + std::to_string(puts) + " lists=" + std::to_string(lists) + " gets=" + std::to_string(gets) +
         " heads=" + std::to_string(heads) + " deletes=" + std::to_string(deletes) + " posts=" + std::to_string(posts);
}

}  // namespace

int main() {
  std::string whyNot;
  ObjectStore* store = ObjectStore::shared(whyNot);
  if (store == nullptr) {
    std::cerr << "object store: " << (whyNot.empty() ? "the gateway did not start" : whyNot) << "\n";
    return 1;
  }
  const std::string& gateway = store->endpoint();
  auto proxy = FaultProxy::start(std::stoi(gateway.substr(gateway.rfind(':') + 1)));
  if (!proxy) {
    std::cerr << "object store: " << proxy.error().message << "\n";
    return 1;
  }
  std::cout << "endpoint=" << (*proxy)->endpoint() << "\naccess_key=" << store->accessKey()
            << "\nsecret_key=" << store->secretKey() << "\nready" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.starts_with("bucket ")) {
      store->createPublicBucket(line.substr(7));
      std::cout << "ok" << std::endl;
    } else if (line.starts_with("empty ")) {
      const std::string bucket = line.substr(6);
      TempDir scratch;
      std::string urls;
      for (const std::string& key : store->keys(bucket)) urls += gateway + "/" + bucket + "/" + key + "\n";
      writeFile(scratch / "urls", urls);
      shell("xargs -r -P 16 -n 100 curl -sS -m 120 -o /dev/null --aws-sigv4 'aws:amz:" + ObjectStore::region() +
                ":s3' --user " + shellQuote(store->accessKey() + ":" + store->secretKey()) +
                " -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' -X DELETE < " + shellQuote(scratch / "urls"),
            false);
      std::cout << "ok" << std::endl;
    } else if (line == "counts") {
      std::cout << counts(**proxy) << std::endl;
    } else {
      std::cout << "unknown command" << std::endl;
    }
  }
  return 0;
}
