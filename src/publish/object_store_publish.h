// The published tree carried into an S3 bucket with the promises it keeps on
// disk: what clients of the bucket's InRelease fetch stays there and whole
// until the retention window has passed since a newer InRelease replaced it.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "publish/object_store_target.h"

struct ObjectStorePublish {
  ObjectStoreTarget target;
  std::string distPath;  // "dists/sid", below the current directory (the repository's top)
  std::chrono::seconds retention{0};
  // With a Valid-Until the Release files go up on every run, re-signed;
  // without, only when something they name changed.
  bool resignEachRun = false;
  // The local record of what was sent (size, ETag, SHA-256 of each key), so
  // that an unchanged object needs no request; "" for none.
  std::string recordPath;
  // The key that signs the Release files (its fingerprints): a new one
  // sends them even when nothing they name changed.
  std::string signer;
};

// Sends the new and changed pool files named by the indexes of `distPath`,
// then its by-hash copies, then its index files, then Release and
// Release.gpg, and InRelease last; then deletes what a newer InRelease
// replaced longer than the retention ago, and writes what waits for
// deletion into PREFIX/.mkaptrepo/pending-deletions. Progress on the log.
// Failure: the first request that failed, as S3Client::send says it, or a
// local file that cannot be read; nothing after it is sent.
// `keys` sign every request (readCredentials).
[[nodiscard]] Result<void> publishToObjectStore(const ObjectStorePublish& publish, const SigningKeys& keys);

// The key of the bucket's own record of objects that wait for deletion.
inline constexpr std::string_view kPendingDeletionsKey = ".mkaptrepo/pending-deletions";
