// The repository's settings: the file mkaptrepo.conf at the top of the
// repository, one paragraph of "Field: value" lines as in a Debian control
// or Release file, read and checked in full before a run uses any of it.
// doc/settings.md is the reference of its format and fields.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/layout.h"
#include "publish/object_store_target.h"
#include "release/release_writer.h"

inline constexpr std::string_view kSettingsFileName = "mkaptrepo.conf";
// The scan cache when nothing names another: in the user's cache directory
// ($XDG_CACHE_HOME, else $HOME/.cache), shared by the user's repositories.
inline constexpr std::string_view kDefaultCache = "mkaptrepo/scan.db";
// Far more than every field written out at length needs; bounds what a
// file that is not a settings file costs to read.
inline constexpr size_t kMaxSettingsFileSize = size_t{64} << 10;
// The longest Suite, Codename or Component: far more than any archive uses,
// and room for what the run adds to a directory name (".NAME.staging").
inline constexpr size_t kLongestName = 200;
// The longest time bound of a program or of the lock wait, about 31 years:
// far past any use, and short enough that no deadline computed from it
// overflows.
inline constexpr int64_t kLongestBoundSeconds = 1'000'000'000;

// Every field as the file gives it, or its default when the file has no such
// field. Without a file, the defaults make the archive the tool made before
// it read one.
struct RepositorySettings {
  std::string Origin = std::string(kDefaultOrigin);
  std::string Label = std::string(kDefaultLabel);
  std::string Suite = std::string(kSuite);
  std::string Codename = std::string(kSuite);  // the directory dists/<Codename>
  std::string Description = std::string(kDefaultDescription);
  std::string Component = std::string(kComponent);
  // In the order given: the order of the index directories and of the
  // Release's Architectures field. "all" may be among them.
  std::vector<std::string> Architectures{architectures.begin(), architectures.end()};
  std::optional<std::string> SignWith;                // anything gpg --default-key takes
  std::optional<std::chrono::seconds> ValidFor;       // none: no Valid-Until
  std::vector<std::string> SignedBy;                  // fingerprints as written, a "!" after any of them kept
  bool NotAutomatic = false;
  bool ButAutomaticUpgrades = false;                  // true only with NotAutomatic
  std::optional<std::chrono::seconds> ByHashRetention;
  // A path, relative ones in the user's cache directory; none for "off".
  std::optional<std::string> Cache = std::string(kDefaultCache);
  bool AllowEmpty = false;
  // Bounds on the run's waits: the longest a dpkg-deb, bzip2 or gpg run may
  // take (more than zero), and the longest wait for another run's lock (0:
  // none). None: the run's own bounds.
  std::optional<std::chrono::seconds> DpkgDebTimeout;
  std::optional<std::chrono::seconds> Bzip2Timeout;
  std::optional<std::chrono::seconds> GpgTimeout;
  std::optional<std::chrono::seconds> LockWait;
  // Publish: s3://BUCKET/PREFIX, with Endpoint (none: the AWS endpoint of
  // Region), Region, PathStyle, CABundle and Uploads in the target.
  bool Publish = false;
  std::optional<std::string> Endpoint;
  ObjectStoreTarget PublishTarget;

  bool operator==(const RepositorySettings&) const = default;
};

// The names of Debian architectures, which the Architectures field is
// checked against ("all" is taken besides them). Asked at most once, and
// only for a text that has an Architectures field.
using ArchitectureSource = std::function<Result<std::vector<std::string>>()>;

// How long `dpkg-architecture -L` may take.
inline constexpr std::chrono::seconds kArchitectureListTimeLimit{60};

// The names `dpkg-architecture -L` lists, one a line, within
// kArchitectureListTimeLimit. Failures: the command's ("command '... -L'
// failed: CAUSE\nStderr: ...", CAUSE "did not end within 60 s" past the
// bound); "'dpkg-architecture -L' listed no architecture".
[[nodiscard]] Result<std::vector<std::string>> listDebianArchitectures();

// The settings a settings text gives. Failure: the first thing wrong, in
// one line (control characters in what it quotes escaped) that starts with
// `fileName` and the line ("mkaptrepo.conf: line 3: unknown field
// 'Orign'"), but for a failure of `knownArchitectures`, which follows
// "FILE: line N: cannot check the architectures: " as it is.
[[nodiscard]] Result<RepositorySettings> parseSettings(std::string_view text, std::string_view fileName,
                                                     const ArchitectureSource& knownArchitectures);

// The settings of the repository `repositoryFd`: its mkaptrepo.conf, read
// never through a link, the architectures checked against
// listDebianArchitectures; the defaults when there is no such file.
// Failures: parseSettings' with "mkaptrepo.conf" for the file; "mkaptrepo.conf
// is a symbolic link; the settings are read from a regular file only" (and
// "is a directory", "is a FIFO", ... in place of "is a symbolic link");
// "mkaptrepo.conf holds more than 64 KiB; a settings file is at most that";
// "lstat mkaptrepo.conf: ...", "open mkaptrepo.conf: ...", "fstat
// mkaptrepo.conf: ...", "read mkaptrepo.conf: ...".
[[nodiscard]] Result<RepositorySettings> readSettings(int repositoryFd);
