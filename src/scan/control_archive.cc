#include "scan/control_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "scan/plain_tar.h"

namespace {

using Clock = std::chrono::steady_clock;

struct ArchiveFree {
  void operator()(archive* reader) const { archive_read_free(reader); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveFree>;

// What dpkg-deb says on its standard error, for its failure: the first
// kShownBytes kept, the rest read and dropped, so that the child is never
// held up by a full pipe and no package can fill memory through it.
class StderrCapture {
 public:
  static constexpr size_t kShownBytes = 512;

  // Without a descriptor that can be read without waiting, nothing is captured.
  explicit StderrCapture(UniqueFd fd) : fd_(std::move(fd)) {
    const int flags = fd_.valid() ? ::fcntl(fd_.get(), F_GETFL) : -1;
    if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) != 0) fd_.reset();
  }

  // -1 once the stream has ended.
  int fd() const { return fd_.get(); }

  // Reads what the pipe holds now, without waiting for more.
  void drain() {
    std::vector<char> chunk(4096);
    while (fd_.valid()) {
      const ssize_t n = ::read(fd_.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        fd_.reset();  // the end, or nothing more to be had
        return;
      }
      const size_t room = kShownBytes - kept_.size();
      kept_.append(chunk.data(), std::min(room, static_cast<size_t>(n)));
      cut_ = cut_ || static_cast<size_t>(n) > room;
    }
  }

  // What was said, as one line: line ends and blanks at its end dropped,
  // control characters as escapes, "..." where it was cut; empty for
  // nothing said.
  std::string summary() const {
    std::string_view said = kept_;
    if (!cut_) {
      while (said.ends_with('\n') || said.ends_with('\r') || said.ends_with(' ') || said.ends_with('\t')) {
        said.remove_suffix(1);
      }
    }
    if (said.empty()) return "";
    return escapeControlCharacters(said) + (cut_ ? "..." : "");
  }

 private:
  UniqueFd fd_;
  std::string kept_;
  bool cut_ = false;
};

// The child's standard output, read with a byte budget and a deadline, so
// that no package can make the scan read for ever or without end. Its
// standard error is read meanwhile, as it comes.
class BoundedStream {
 public:
  enum class Stop { kNone, kTooLarge, kTimedOut, kReadFailed };

  BoundedStream(int fd, StderrCapture& stderrCapture, size_t budget, Clock::time_point deadline)
      : fd_(fd), stderr_(stderrCapture), budget_(budget), deadline_(deadline) {}

  // Up to one block; 0 at the end of the stream, -1 once stopped.
  ssize_t read(const void** block) {
    if (stop_ != Stop::kNone) return -1;
    for (;;) {
      auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (remaining.count() <= 0) return halt(Stop::kTimedOut, 0);
      // A negative descriptor (standard error at its end) is passed over.
      std::array<pollfd, 2> watched = {{{fd_, POLLIN, 0}, {stderr_.fd(), POLLIN, 0}}};
      int ready = ::poll(watched.data(), watched.size(),
                         static_cast<int>(std::min<int64_t>(remaining.count() + 1, 60'000)));
      if (ready < 0 && errno != EINTR) return halt(Stop::kReadFailed, errno);
      if (ready <= 0) continue;
      if (watched[1].revents != 0) stderr_.drain();
      if (watched[0].revents == 0) continue;
      ssize_t n = ::read(fd_, block_.data(), block_.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return halt(Stop::kReadFailed, errno);
      }
      total_ += static_cast<size_t>(n);
      if (total_ > budget_) return halt(Stop::kTooLarge, 0);
      tar_.feed(std::string_view(block_.data(), static_cast<size_t>(n)));
      *block = block_.data();
      return n;
    }
  }

  // Reads and drops the rest of the stream, so that the writer ends on its
  // own rather than by a broken pipe.
  void drain() {
    const void* ignored;
    while (read(&ignored) > 0) {
    }
  }

  Stop stop() const { return stop_; }
  int readErrno() const { return readErrno_; }
  const PlainTar& tar() const { return tar_; }

 private:
  ssize_t halt(Stop stop, int errorNumber) {
    stop_ = stop;
    readErrno_ = errorNumber;
    return -1;
  }

  int fd_;
  StderrCapture& stderr_;
  size_t budget_;
  Clock::time_point deadline_;
  size_t total_ = 0;
  Stop stop_ = Stop::kNone;
  int readErrno_ = 0;
  PlainTar tar_;
  std::vector<char> block_ = std::vector<char>(65536);  // on the heap: the stream lives on a worker's stack
};

la_ssize_t readBlock(archive* reader, void* stream, const void** block) {
  ssize_t n = static_cast<BoundedStream*>(stream)->read(block);
  if (n < 0) archive_set_error(reader, EIO, "stream stopped");
  return n;
}

constexpr const char* kNoControlMember = "package has no control member";
constexpr const char* kControlNotRegular = "package control member is not a regular file";
constexpr const char* kSeveralControlMembers = "package has more than one control member";
constexpr const char* kUnusualControlName = "package control member has an unusual name";
constexpr const char* kNotPlain = "package control archive is not plain";

// The archive's verdict: the control text, or the reason it was refused.
struct ArchiveVerdict {
  std::optional<std::string> controlText;
  std::vector<PlainTar::Member> members;  // as this reader saw them
  std::string refusal;    // "REASON" of the header, empty when none
  std::string unreadable; // libarchive's own text, empty when none
};

// Any name an extracting tar would write to "control": leading slashes are
// dropped, and "." and ".." are resolved.
std::string errorText(archive* reader) {
  const char* text = archive_error_string(reader);
  return text != nullptr ? text : "unknown error";
}

bool namesControl(std::string_view name) {
  while (name.starts_with('/')) name.remove_prefix(1);
  return !name.empty() && cleanPath(name) == "control";
}

ArchiveVerdict readArchive(BoundedStream& stream, size_t maxControlBytes) {
  ArchiveVerdict verdict;
  ArchiveReader reader(archive_read_new());
  if (!reader) {
    verdict.unreadable = "cannot allocate a reader";
    return verdict;
  }
  // Only an uncompressed tar is expected; every other reader stays off.
  archive_read_support_filter_none(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open(reader.get(), &stream, nullptr, readBlock, nullptr) != ARCHIVE_OK) {
    verdict.unreadable = errorText(reader.get());
    return verdict;
  }
  bool controlSeen = false;
  for (;;) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      verdict.unreadable = errorText(reader.get());
      return verdict;
    }
    const char* rawName = archive_entry_pathname(entry);
    const std::string_view name = rawName != nullptr ? rawName : "";
    std::string_view plainName = name == "." ? "" : name;
    if (plainName.starts_with("./")) plainName.remove_prefix(2);
    if (plainName.ends_with('/')) plainName.remove_suffix(1);
    verdict.members.push_back(PlainTar::Member{std::string(plainName), archive_entry_filetype(entry) == AE_IFDIR,
                                               static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0))});
    if (!namesControl(name)) {
      if (const int skipped = archive_read_data_skip(reader.get()); skipped != ARCHIVE_OK && skipped != ARCHIVE_WARN) {
        verdict.unreadable = errorText(reader.get());
        return verdict;
      }
      continue;
    }
    if (controlSeen) {
      verdict.refusal = kSeveralControlMembers;
      return verdict;
    }
    controlSeen = true;
    // A link of either kind would name some other file as the control text.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
        archive_entry_symlink(entry) != nullptr) {
      verdict.refusal = kControlNotRegular;
      return verdict;
    }
    if (name != "control" && name != "./control") {
      verdict.refusal = kUnusualControlName;
      return verdict;
    }
    if (archive_entry_size(entry) < 0 || static_cast<uint64_t>(archive_entry_size(entry)) > maxControlBytes) {
      verdict.refusal = "package control member is larger than " + sizeText(maxControlBytes);
      return verdict;
    }
    std::string text;
    std::vector<char> chunk(65536);
    for (;;) {
      la_ssize_t n = archive_read_data(reader.get(), chunk.data(), chunk.size());
      if (n == 0) break;
      if (n < 0) {
        verdict.unreadable = errorText(reader.get());
        return verdict;
      }
      // The header's size was bounded above; this stays should the reader ever give more than it said.
      if (text.size() + static_cast<size_t>(n) > maxControlBytes) {
        verdict.refusal = "package control member is larger than " + sizeText(maxControlBytes);
        return verdict;
      }
      text.append(chunk.data(), static_cast<size_t>(n));
    }
    verdict.controlText = std::move(text);
  }
  if (!controlSeen) verdict.refusal = kNoControlMember;
  return verdict;
}

// Waits for the child's end until the deadline, reading its standard error
// meanwhile; nullopt when it is still running then. Most children are gone
// by the time their output ends.
std::optional<int> waitUntil(StartedProcess& child, StderrCapture& stderrCapture, Clock::time_point deadline) {
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    stderrCapture.drain();
    if (std::optional<int> status = child.poll()) {
      stderrCapture.drain();  // what it wrote before its end
      return status;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    if (stderrCapture.fd() >= 0) {
      // Woken early by anything it says.
      pollfd watched{stderrCapture.fd(), POLLIN, 0};
      const auto micros = pause.count();
      const timespec timeout{micros / 1'000'000, (micros % 1'000'000) * 1000};
      static_cast<void>(::ppoll(&watched, 1, &timeout, nullptr));
    } else {
      std::this_thread::sleep_for(pause);
    }
    pause = std::min(pause * 2, std::chrono::microseconds(20'000));
  }
}

}  // namespace

Result<std::string> readControlText(int packageFd, const std::string& path, const ControlArchiveLimits& limits,
                                    const DpkgDeb& dpkgDeb) {
  auto failure = [&](const std::string& cause) {
    return fail("failed to run dpkg-deb on " + path + ": " + cause);
  };
  auto program = dpkgDeb.program();
  if (!program) return failure(program.error().message);

  ProcessRequest request;
  request.path = std::move(*program);
  // Only a path that could not be opened is named to dpkg-deb, for its report.
  request.argv = {"dpkg-deb", "--ctrl-tarfile", packageFd >= 0 ? std::string("/dev/stdin") : path};
  if (packageFd >= 0) request.stdinFrom = Redirect::descriptor(packageFd);
  request.envOverrides = {"LC_ALL=C"};
  request.stdoutTo = Redirect::pipe();
  request.stderrTo = Redirect::pipe();
  const Clock::time_point deadline = Clock::now() + limits.timeLimit;
  auto started = startProcess(request);
  if (!started) return failure(started.error().message);
  StartedProcess& child = *started;

  StderrCapture stderrCapture(child.takePipe(STDERR_FILENO));
  BoundedStream stream(child.pipeFd(STDOUT_FILENO), stderrCapture, limits.maxArchiveBytes, deadline);
  ArchiveVerdict verdict = readArchive(stream, limits.maxControlBytes);
  stream.drain();

  std::optional<int> status;
  if (stream.stop() == BoundedStream::Stop::kNone || stream.stop() == BoundedStream::Stop::kReadFailed) {
    status = waitUntil(child, stderrCapture, deadline);
  }
  if (!status) {
    child.kill();
    static_cast<void>(child.wait());
    if (!verdict.refusal.empty()) return fail(verdict.refusal + ": " + path);
    if (stream.stop() == BoundedStream::Stop::kTooLarge) {
      return failure("output larger than " + sizeText(limits.maxArchiveBytes));
    }
    return failure("timed out after " + durationText(limits.timeLimit));
  }
  if (!exitedSuccessfully(*status)) {
    // dpkg-deb's own reason, on the same line ("dpkg-deb: error: ...").
    const std::string said = stderrCapture.summary();
    return failure(waitStatusText(*status) + (said.empty() ? "" : ": " + said));
  }
  if (stream.stop() == BoundedStream::Stop::kReadFailed) {
    return failure(osError("read", "child standard output", stream.readErrno()).message);
  }
  // What is wrong with the control member itself says most; a member not
  // found may only have been named in a way this reader does not follow.
  const bool controlMissing = verdict.refusal == kNoControlMember;
  if (!verdict.refusal.empty() && !controlMissing) return fail(verdict.refusal + ": " + path);
  if (!verdict.unreadable.empty()) {
    return fail("package control archive is unreadable: " + path + ": " + verdict.unreadable);
  }
  if (std::string refusal = stream.tar().refusal(); !refusal.empty()) {
    return fail(std::string(kNotPlain) + ": " + path + ": " + refusal);
  }
  if (controlMissing) return fail(verdict.refusal + ": " + path);
  // Both readings of a plain archive agree; a difference would mean this
  // check has missed a way readers part.
  if (verdict.members != stream.tar().members()) {
    return fail(std::string(kNotPlain) + ": " + path + ": tar readers differ on its members");
  }
  return std::move(*verdict.controlText);
}
