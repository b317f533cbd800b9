#include "publish/object_store_publish.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/checksums.h"
#include "base/file_io.h"
#include "base/layout.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "publish/s3_client.h"
#include "publish/s3_xml.h"

namespace {

// Larger files go up in parts, side by side with other files, each part
// retried alone: a reset late in a large file costs one part, not the file.
constexpr int64_t kMultipartThreshold = int64_t{64} << 20;
constexpr int64_t kPartSize = int64_t{16} << 20;

struct Record {
  int64_t size = 0;
  std::string etag;
  std::string sha256;  // for InRelease, the digest of the Release it carries, its date left out
};

struct LocalObject {
  std::string relative;  // "pool/a.deb", "dists/sid/InRelease"
  int64_t size = 0;
  std::string sha256;    // of the file
  std::string compared;  // what the record and the metadata hold: sha256, or the Release's digest for InRelease
  std::string key;
};

std::map<std::string, Record> readRecords(const std::string& path) {
  std::map<std::string, Record> records;
  if (path.empty()) return records;
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return records;
  std::string text;
  char block[65536];
  for (size_t n; (n = std::fread(block, 1, sizeof block, file)) > 0;) text.append(block, n);
  static_cast<void>(std::fclose(file));
  std::istringstream lines(text);
  // A line that is not whole (a record cut off) is dropped: its object is
  // asked about once more.
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string size, etag, sha256, key;
    if (!std::getline(fields, size, '\t') || !std::getline(fields, etag, '\t') || !std::getline(fields, sha256, '\t') ||
        !std::getline(fields, key) || key.empty() || !isSha256Hex(sha256)) {
      continue;
    }
    auto bytes = wholeNumber<int64_t>(size);
    if (!bytes) continue;
    records[key] = Record{*bytes, etag, sha256};
  }
  return records;
}

void saveRecords(const std::string& path, const std::map<std::string, Record>& records) {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  const std::string scratch = path + ".new";
  std::FILE* file = std::fopen(scratch.c_str(), "we");
  bool written = file != nullptr;
  for (const auto& [key, record] : records) {
    if (!written) break;
    written = std::fprintf(file, "%lld\t%s\t%s\t%s\n", static_cast<long long>(record.size), record.etag.c_str(),
                           record.sha256.c_str(), key.c_str()) > 0;
  }
  if (file != nullptr && std::fclose(file) != 0) written = false;
  if (!written || std::rename(scratch.c_str(), path.c_str()) != 0) {
    static_cast<void>(std::remove(scratch.c_str()));
    logWarning("Record of the objects sent not saved: " + escapeControlCharacters(path) +
               " could not be written; the next run asks the bucket again");
  }
}

// As the rest of the log gives sizes, but "0 bytes" for nothing at all.
std::string bytesText(int64_t bytes) { return bytes == 0 ? "0 bytes" : sizeText(static_cast<size_t>(bytes)); }

std::string stripQuotes(std::string etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return etag;
}

bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), isControlCharacter);
}

// The Release without its Date, and the key that signs it: what two runs
// over the same pool and settings have in common. A Valid-Until stays in:
// with ValidFor the Release files go up on every run anyway, and one that
// is gone must reach the bucket, or clients refuse its InRelease once the
// old date has passed. So must a new signing key, for clients that trust
// only the new one.
Result<std::string> releaseDigest(const std::string& releasePath, const std::string& signer) {
  auto text = readSmallFileAt(AT_FDCWD, releasePath, size_t{64} << 20, releasePath);
  if (!text) return std::unexpected(text.error());
  if (!*text) return fail("open " + releasePath + ": no such file or directory");
  std::string kept;
  std::istringstream lines(**text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Date:")) continue;
    kept += line + "\n";
  }
  return sha256HexOf(kept + "\nsigned by " + signer + "\n");
}

// Whether `key` is one a tree could have made: no empty, "." or ".." part,
// no control character.
bool isKeyOfOurs(std::string_view key) {
  if (hasControlCharacter(key)) return false;
  for (size_t start = 0;;) {
    const size_t slash = key.find('/', start);
    const std::string_view part = key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The file of `object`, opened once and found to have the size and SHA-256
// the tree lists for it, before a byte of it is sent: a pool file swapped
// since the scan (for a link to a file of the host's) never leaves the
// machine. What is sent is read from this very descriptor.
Result<UniqueFd> openAsListed(const LocalObject& object) {
  auto file = openFile(object.relative, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!file) return std::unexpected(file.error());
  struct stat status;
  if (::fstat(file->get(), &status) != 0) return std::unexpected(osError("fstat", object.relative, errno));
  const std::string changed = object.relative + " changed since the tree was built; the next run sends it again";
  if (!S_ISREG(status.st_mode) || status.st_size != object.size) return fail(changed);
  // SHA-256 alone: the check reads every byte sent once more.
  auto sums = getSha256(file->get(), object.relative);
  if (!sums) return std::unexpected(sums.error());
  if (sums->Size != object.size || sums->SHA256Sum != object.sha256) return fail(changed);
  return std::move(*file);
}

// The pool files the indexes name, with the size and SHA-256 they give.
Result<void> addPoolFiles(const std::string& packagesPath, std::map<std::string, LocalObject>& objects) {
  auto text = readSmallFileAt(AT_FDCWD, packagesPath, size_t{1} << 34, packagesPath);
  if (!text) return std::unexpected(text.error());
  if (!*text) return {};
  LocalObject current;
  auto commit = [&]() -> Result<void> {
    if (current.relative.empty()) return {};
    if (!current.relative.starts_with("pool/") || current.relative.find("/../") != std::string::npos ||
        hasControlCharacter(current.relative) || !isSha256Hex(current.sha256) || current.size < 0) {
      return fail(packagesPath + " names " + escapeControlCharacters(current.relative) +
                  ", which is not a file of the pool with its Size and SHA256");
    }
    current.compared = current.sha256;
    objects.emplace(current.relative, current);
    current = LocalObject{};
    return {};
  };
  std::istringstream lines(**text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) {
      if (auto committed = commit(); !committed) return committed;
    } else if (line.starts_with("Filename: ")) {
      current.relative = line.substr(10);
    } else if (line.starts_with("Size: ")) {
      current.size = wholeNumber<int64_t>(line.substr(6)).value_or(-1);
    } else if (line.starts_with("SHA256: ")) {
      current.sha256 = line.substr(8);
    }
  }
  return commit();
}

// A file of more than kMultipartThreshold bytes in parts of kPartSize,
// its metadata given as the upload starts; an upload that fails is
// aborted, so that no parts are left to be paid for. Returns the ETag.
Result<std::string> putInParts(S3Client& client, const std::string& key, const std::string& path, int fileFd,
                               int64_t size, const std::string& sha256,
                               const std::vector<std::pair<std::string, std::string>>& metadata) {
  S3Request start{"POST", key, {{"uploads", ""}}, "", "", "", metadata, false};
  auto started = client.send(start);
  if (!started) return std::unexpected(started.error());
  auto uploadId = parseReplyField(started->body, "InitiateMultipartUploadResult", "UploadId");
  if (!uploadId) return fail("POST " + key + ": " + uploadId.error().message);
  auto abort = [&](const Error& error) -> Result<std::string> {
    // Best effort: the failure to report is the one that stopped the upload.
    static_cast<void>(client.send({"DELETE", key, {{"uploadId", *uploadId}}, "", "", "", {}, true}));
    return std::unexpected(error);
  };
  // The server checks each part against its digest, not the whole against
  // the metadata: a file changed while it is sent must not go up as the
  // file its metadata names.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> whole(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!whole || EVP_DigestInit_ex(whole.get(), EVP_sha256(), nullptr) != 1) {
    return abort(Error{"digest " + path + ": cannot start the digest"});
  }
  bool digested = true;
  const auto observe = [&](std::string_view block) {
    digested = digested && EVP_DigestUpdate(whole.get(), block.data(), block.size()) == 1;
  };
  std::string parts = "<CompleteMultipartUpload>";
  int number = 1;
  for (int64_t offset = 0; offset < size; offset += kPartSize, ++number) {
    const int64_t length = std::min(kPartSize, size - offset);
    if (::lseek(fileFd, offset, SEEK_SET) < 0) return abort(osError("lseek", path, errno));
    auto sums = getChecksums(fileFd, path, observe, static_cast<uint64_t>(length));
    if (!sums) return abort(sums.error());
    if (sums->Size != length) return abort(Error{path + " got shorter while it was sent"});
    S3Request part{"PUT", key, {{"partNumber", std::to_string(number)}, {"uploadId", *uploadId}}, path, "",
                   sums->SHA256Sum, {}, false};
    part.bodyFd = fileFd;
    part.bodyOffset = offset;
    part.bodyLength = length;
    auto sent = client.send(part);
    if (!sent) return abort(sent.error());
    const auto etag = sent->headers.find("etag");
    if (etag == sent->headers.end()) return abort(Error{"PUT " + key + ": the reply to part " + std::to_string(number) +
                                                        " has no ETag"});
    parts += "<Part><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>" + etag->second + "</ETag></Part>";
  }
  parts += "</CompleteMultipartUpload>";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digestLength = 0;
  if (!digested || EVP_DigestFinal_ex(whole.get(), digest.data(), &digestLength) != 1 || digestLength != 32) {
    return abort(Error{"digest " + path + ": cannot finish the digest"});
  }
  Sha256Bytes bytes{};
  std::copy_n(digest.begin(), bytes.size(), bytes.begin());
  if (sha256Hex(bytes) != sha256) return abort(Error{path + " changed while it was sent; the next run sends it again"});
  auto completed = client.send({"POST", key, {{"uploadId", *uploadId}}, "", parts, "", {}, false});
  if (!completed) return abort(completed.error());
  auto etag = parseReplyField(completed->body, "CompleteMultipartUploadResult", "ETag");
  if (!etag) return abort(Error{"POST " + key + ": " + etag.error().message});
  // Some servers leave the element empty: the object's own ETag then, as
  // the listing will show it.
  if (etag->empty()) {
    auto head = client.send({"HEAD", key, {}, "", "", "", {}, false});
    if (!head) return std::unexpected(head.error());
    const auto header = head->headers.find("etag");
    if (header != head->headers.end()) *etag = header->second;
  }
  return stripQuotes(*etag);
}

// Runs task(client, i) for every i below `count` on up to `clients.size()`
// threads; the first failure stops every thread from taking another task.
Result<void> inParallel(std::vector<std::unique_ptr<S3Client>>& clients, size_t count,
                        const std::function<Result<void>(S3Client&, size_t)>& task) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex failureLock;
  std::optional<Error> failure;
  auto work = [&](S3Client& client) {
    for (size_t i; !failed && (i = next++) < count;) {
      if (auto done = task(client, i); !done) {
        std::lock_guard<std::mutex> hold(failureLock);
        if (!failure) failure = done.error();
        failed = true;
      }
    }
  };
  std::vector<std::thread> threads;
  const size_t workers = std::min(clients.size(), count);
  try {
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(work, std::ref(*clients[w]));
  } catch (const std::system_error&) {
    // Fewer threads than asked for: those made, and this one, do the work.
  }
  if (count > 0) work(*clients[0]);
  for (std::thread& thread : threads) thread.join();
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace

Result<void> publishToObjectStore(const ObjectStorePublish& publish, const SigningKeys& keys) {
  const ObjectStoreTarget& target = publish.target;
  if (auto started = startObjectStoreRequests(); !started) return started;
  std::vector<std::unique_ptr<S3Client>> clients;
  for (int i = 0; i < std::max(1, target.uploads); ++i) {
    auto client = S3Client::open(target, keys);
    if (!client) return std::unexpected(client.error());
    clients.push_back(std::move(*client));
  }
  S3Client& first = *clients[0];

  // What the bucket holds below the prefix, a page of up to 1000 keys a request.
  std::map<std::string, ListedObject> listed;
  auto objects = first.listObjects(target.prefix.empty() ? "" : target.prefix + "/");
  if (!objects) return std::unexpected(objects.error());
  for (ListedObject& object : *objects) listed[object.key] = std::move(object);

  // What waits for deletion, and since when.
  const std::string pendingKey = target.keyOf(kPendingDeletionsKey);
  std::map<std::string, std::time_t> pending;
  std::string pendingText;
  if (listed.contains(pendingKey)) {
    auto reply = first.send({"GET", pendingKey, {}, "", "", "", {}, true});
    if (!reply) return std::unexpected(reply.error());
    if (reply->status == 200) pendingText = reply->body;
    std::istringstream lines(pendingText);
    for (std::string line; std::getline(lines, line);) {
      const size_t blank = line.find(' ');
      auto since = wholeNumber<int64_t>(line.substr(0, blank));
      if (blank != std::string::npos && since) pending[line.substr(blank + 1)] = static_cast<std::time_t>(*since);
    }
  }

  // The local tree: every file of the distribution, and the pool files its
  // indexes name.
  std::map<std::string, LocalObject> local;
  std::error_code walkError;
  for (auto entry = std::filesystem::recursive_directory_iterator(publish.distPath, walkError);
       !walkError && entry != std::filesystem::recursive_directory_iterator(); entry.increment(walkError)) {
    if (!entry->is_regular_file(walkError)) continue;
    const std::string relative = entry->path().string();
    if (entry->path().filename() == kSupersededName && entry->path().parent_path().filename() == kByHashName) continue;
    auto sums = getChecksums(relative);
    if (!sums) return std::unexpected(sums.error());
    local[relative] = LocalObject{relative, sums->Size, sums->SHA256Sum, sums->SHA256Sum, ""};
    if (entry->path().filename() == "Packages" && relative.find("/by-hash/") == std::string::npos) {
      if (auto added = addPoolFiles(relative, local); !added) return added;
    }
  }
  if (walkError) return std::unexpected(osError("walk", publish.distPath, walkError.value()));
  const std::string inReleasePath = publish.distPath + "/InRelease";
  const std::string releasePath = publish.distPath + "/Release";
  const std::string releaseGpgPath = publish.distPath + "/Release.gpg";
  if (!local.contains(inReleasePath) || !local.contains(releasePath) || !local.contains(releaseGpgPath)) {
    return fail(publish.distPath + " lacks its Release, Release.gpg or InRelease");
  }
  auto digest = releaseDigest(releasePath, publish.signer);
  if (!digest) return std::unexpected(digest.error());
  local[inReleasePath].compared = *digest;
  for (auto& [relative, object] : local) object.key = target.keyOf(relative);

  // Unchanged: listed with the size and ETag of its record and a record that
  // matches, or (no record) a SHA-256 in its metadata that matches.
  std::map<std::string, Record> records = readRecords(publish.recordPath);
  std::mutex recordsLock;
  std::vector<const LocalObject*> toAsk;
  std::set<std::string> unchanged;
  for (const auto& [relative, object] : local) {
    // Release and Release.gpg follow InRelease: they are never compared alone.
    if (relative == releasePath || relative == releaseGpgPath) continue;
    const auto found = listed.find(object.key);
    if (found == listed.end() || (found->second.size != object.size && relative != inReleasePath)) continue;
    const auto record = records.find(object.key);
    if (record != records.end() && record->second.size == found->second.size &&
        record->second.etag == found->second.etag) {
      if (record->second.sha256 == object.compared) unchanged.insert(relative);
    } else {
      toAsk.push_back(&object);
    }
  }
  if (auto asked = inParallel(clients, toAsk.size(), [&](S3Client& client, size_t i) -> Result<void> {
        const LocalObject& object = *toAsk[i];
        auto reply = client.send({"HEAD", object.key, {}, "", "", "", {}, true});
        if (!reply) return std::unexpected(reply.error());
        if (reply->status != 200) return {};
        const bool isInRelease = object.relative == inReleasePath;
        const auto meta = reply->headers.find(isInRelease ? "x-amz-meta-release-sha256" : "x-amz-meta-sha256");
        if (meta == reply->headers.end() || !isSha256Hex(meta->second)) return {};
        const auto listedObject = listed.find(object.key);
        std::lock_guard<std::mutex> hold(recordsLock);
        records[object.key] = Record{listedObject->second.size, listedObject->second.etag, meta->second};
        if (meta->second == object.compared) unchanged.insert(object.relative);
        return {};
      });
      !asked) {
    saveRecords(publish.recordPath, records);
    return asked;
  }

  // In the order that keeps every client whole.
  std::vector<const LocalObject*> pool, byHash, indexes, releases;
  for (const auto& [relative, object] : local) {
    if (relative == releasePath || relative == releaseGpgPath || relative == inReleasePath) continue;
    if (unchanged.contains(relative)) continue;
    if (relative.starts_with("pool/")) {
      pool.push_back(&object);
    } else if (relative.find("/by-hash/") != std::string::npos) {
      byHash.push_back(&object);
    } else {
      indexes.push_back(&object);
    }
  }
  // The Release files go up together, and only when their InRelease would
  // tell clients something new.
  const bool releasesUnchanged = pool.empty() && byHash.empty() && indexes.empty() && !publish.resignEachRun &&
                                 unchanged.contains(inReleasePath) && listed.contains(local[releasePath].key) &&
                                 listed.contains(local[releaseGpgPath].key);
  if (releasesUnchanged) {
    unchanged.insert(releasePath);
    unchanged.insert(releaseGpgPath);
  } else {
    releases = {&local[releasePath], &local[releaseGpgPath], &local[inReleasePath]};
    unchanged.erase(inReleasePath);
  }

  // What the new InRelease no longer names, below what the tree owns.
  const std::string poolPrefix = target.keyOf("pool/");
  const std::string distPrefix = target.keyOf(publish.distPath + "/");
  std::set<std::string> wanted;
  for (const auto& [relative, object] : local) wanted.insert(object.key);
  // Due for deletion: superseded by an InRelease that went up the retention
  // ago or longer. What the new InRelease supersedes waits from its upload.
  const std::time_t startedAt = std::time(nullptr);
  std::vector<std::string> due;
  std::vector<std::string> newlySuperseded;
  std::map<std::string, std::time_t> waiting;
  // Pool files are this tree's alone only when no other codename is served
  // from the prefix: another's indexes may name what this one's do not.
  const std::string distsPrefix = target.keyOf("dists/");
  std::set<std::string> otherCodenames;
  for (const auto& [key, object] : listed) {
    if (!key.starts_with(distsPrefix) || key.starts_with(distPrefix) || !key.ends_with("/InRelease")) continue;
    otherCodenames.insert(key.substr(distsPrefix.size(), key.size() - distsPrefix.size() - 10));
  }
  if (!otherCodenames.empty()) {
    std::string names;
    for (const std::string& name : otherCodenames) names += (names.empty() ? "" : ", ") + escapeControlCharacters(name);
    logWarning("Pool files of " + target.url() + " are not deleted: the prefix serves other codenames too (" + names +
               ")");
  }
  for (const auto& [key, object] : listed) {
    if (!(key.starts_with(poolPrefix) || key.starts_with(distPrefix)) || wanted.contains(key)) continue;
    if (!otherCodenames.empty() && key.starts_with(poolPrefix)) continue;
    // Never a key this tree could not have made: the server may resolve an
    // empty, "." or ".." part to another object than the one listed.
    if (!isKeyOfOurs(key)) continue;
    const auto since = pending.find(key);
    if (since == pending.end()) {
      newlySuperseded.push_back(key);
    } else if (startedAt - since->second >= publish.retention.count()) {
      due.push_back(key);
    } else {
      waiting[key] = since->second;
    }
  }
  if (publish.retention.count() == 0) {
    due.insert(due.end(), newlySuperseded.begin(), newlySuperseded.end());
    newlySuperseded.clear();
  }
  const size_t deleteLater = waiting.size() + newlySuperseded.size();

  size_t sendCount = 0;
  int64_t sendBytes = 0;
  for (const auto* phase : {&pool, &byHash, &indexes, &releases}) {
    for (const LocalObject* object : *phase) {
      ++sendCount;
      sendBytes += object->size;
    }
  }
  logLine("Publishing to " + target.url() + ": " + std::to_string(sendCount) +
          (sendCount == 1 ? " object" : " objects") + " to send (" + bytesText(sendBytes) + "), " +
          std::to_string(unchanged.size()) + " unchanged, " + std::to_string(deleteLater) + " to delete later");

  const auto put = [&](S3Client& client, const LocalObject& object) -> Result<void> {
    auto file = openAsListed(object);
    if (!file) return std::unexpected(file.error());
    S3Request request{"PUT", object.key, {}, object.relative, "", object.sha256, {{"x-amz-meta-sha256", object.sha256}},
                      false};
    request.bodyFd = file->get();
    if (object.relative == inReleasePath) request.headers.emplace_back("x-amz-meta-release-sha256", object.compared);
    std::sort(request.headers.begin(), request.headers.end());
    std::optional<std::string> etag;
    if (object.size > kMultipartThreshold) {
      auto sent = putInParts(client, object.key, object.relative, file->get(), object.size, object.sha256,
                             request.headers);
      if (!sent) return std::unexpected(sent.error());
      etag = *sent;
    } else {
      auto reply = client.send(request);
      if (!reply) return std::unexpected(reply.error());
      if (const auto found = reply->headers.find("etag"); found != reply->headers.end()) {
        etag = stripQuotes(found->second);
      }
    }
    std::lock_guard<std::mutex> hold(recordsLock);
    if (etag && !etag->empty()) {
      records[object.key] = Record{object.size, *etag, object.compared};
    } else {
      records.erase(object.key);
    }
    return {};
  };
  std::vector<std::vector<const LocalObject*>> phases = {pool, byHash, indexes};
  if (!releases.empty()) {
    phases.push_back({releases[0], releases[1]});
    phases.push_back({releases[2]});
  }
  for (const auto& phase : phases) {
    auto sent = inParallel(clients, phase.size(), [&](S3Client& client, size_t i) { return put(client, *phase[i]); });
    if (!sent) {
      saveRecords(publish.recordPath, records);
      return sent;
    }
  }
  if (sendCount > 0) {
    logLine("Sent " + std::to_string(sendCount) + (sendCount == 1 ? " object" : " objects") + " (" +
            bytesText(sendBytes) + ") to " + target.url());
  }

  const std::time_t supersededAt = std::time(nullptr);
  for (const std::string& key : newlySuperseded) waiting[key] = supersededAt;
  auto deleted = inParallel(clients, due.size(), [&](S3Client& client, size_t i) -> Result<void> {
    auto reply = client.send({"DELETE", due[i], {}, "", "", "", {}, true});
    if (!reply) return std::unexpected(reply.error());
    std::lock_guard<std::mutex> hold(recordsLock);
    records.erase(due[i]);
    return {};
  });
  saveRecords(publish.recordPath, records);
  if (!deleted) return deleted;
  if (!due.empty()) {
    logLine("Deleted " + std::to_string(due.size()) + (due.size() == 1 ? " object" : " objects") + " from " +
            target.url() + " that a newer InRelease replaced more than " +
            durationText(std::chrono::duration_cast<std::chrono::milliseconds>(publish.retention)) + " ago");
  }
  std::string waitingText;
  for (const auto& [key, since] : waiting) waitingText += std::to_string(since) + " " + key + "\n";
  if (waitingText != pendingText && !(waitingText.empty() && !listed.contains(pendingKey))) {
    S3Request request{"PUT", pendingKey, {}, "", waitingText, "", {}, false};
    if (auto written = first.send(request); !written) return std::unexpected(written.error());
  }
  return {};
}
