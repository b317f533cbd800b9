/*
 * Turns the settings text of an S3 publish into a checked bucket, prefix and endpoint, and finds
 * the keys that sign its requests. The parsers touch neither files nor network: they cut the text
 * into views, hold each piece against a fixed set of characters, and give back a value or a phrase
 * that the caller puts after the refused text. The key lookup asks the environment first and opens
 * the credentials file only when neither key variable is set. No state is shared between the
 * functions, so they can be called in any order.
 */
#include "publish/object_store_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/error.h"
#include "base/file_io.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace {

bool isLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool isBucketName(std::string_view name) {
  if (name.size() < 3 || name.size() > 63) return false;
  if (!isLowerOrDigit(name.front()) || !isLowerOrDigit(name.back())) return false;
  // Dots may stand inside a name but not side by side: "a.b" passes, "a..b" does not.
  if (name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return isLowerOrDigit(c) || c == '.' || c == '-'; });
}

// Strips blanks at both ends, and a '\r' at the end only, so that a file with CRLF line ends reads
// the same as one with LF.
std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

Result<void> parsePublishAddress(std::string_view text, ObjectStoreTarget& target) {
  if (!text.starts_with("s3://")) return fail("is not an s3://BUCKET/PREFIX address");
  text.remove_prefix(5);
  // Without a slash `slash` is npos, and substr(0, npos) takes the whole rest as the bucket.
  const size_t slash = text.find('/');
  const std::string_view bucket = text.substr(0, slash);
  std::string_view prefix = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
  if (bucket.empty()) return fail("names no bucket");
  if (!isBucketName(bucket)) {
    return fail("names bucket '" + escapeControlCharacters(bucket) +
                "', which is not a bucket name (3 to 63 lower-case letters, digits, dots and hyphens, a letter or "
                "digit at each end)");
  }
  // Only one slash is dropped: "a/" becomes "a", while "a//" becomes "a/" and is refused below for
  // its empty last part.
  if (prefix.ends_with('/')) prefix.remove_suffix(1);
  if (!std::all_of(prefix.begin(), prefix.end(), [](char c) {
        return isLowerOrDigit(c) || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
      })) {
    return fail("has a prefix with characters other than letters, digits and - . _ ~ /");
  }
  // An empty prefix is valid and means the top of the bucket; the loop would refuse it as an empty
  // part.
  if (!prefix.empty()) {
    for (size_t start = 0;;) {
      // The last part has no slash after it, so npos is cut down to the size. For "a/b" the parts
      // are [0,1) and [2,3), and the second ends the loop.
      const size_t end = std::min(prefix.find('/', start), prefix.size());
      const std::string_view part = prefix.substr(start, end - start);
      if (part.empty() || part == "." || part == "..") return fail("has a prefix with an empty, '.' or '..' part");
      if (end == prefix.size()) break;
      start = end + 1;
    }
  }
  // Written only after every check has passed, so a failure leaves `target` as it was.
  target.bucket = std::string(bucket);
  target.prefix = std::string(prefix);
  return {};
}

Result<std::string> parseEndpoint(std::string_view text) {
  const std::string refused = "is not an https:// or http:// address of a host, with a port if need be";
  std::string_view rest = text;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return fail(refused);
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);
  const size_t colon = rest.find(':');
  const std::string_view host = rest.substr(0, colon);
  const std::string_view port = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  const bool hostOk = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return isLowerOrDigit(c) || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
  });
  // The order matters: std::stoi throws on an empty, non-numeric or too large text, so it runs
  // only once the port is known to be one to five digits. "99999" gets that far and fails the
  // range.
  const bool portOk = colon == std::string_view::npos ||
                      (!port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
                        return c >= '0' && c <= '9';
                      }) && std::stoi(std::string(port)) >= 1 && std::stoi(std::string(port)) <= 65535);
  if (!hostOk || !portOk) return fail(refused);
  // The scheme stays and one closing slash goes, since ObjectStoreTarget::endpoint has nothing
  // after the host and port.
  return std::string(text.substr(0, text.size() - (text.ends_with('/') ? 1 : 0)));
}

bool isRegionName(std::string_view text) {
  return !text.empty() && text.size() <= 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return isLowerOrDigit(c) || c == '-'; });
}

// Matches parts of words without regard to ASCII case: "AwsAccessKeyId" is caught through
// "accesskey". A harmless name that contains one of the words is caught too.
bool looksLikeCredentialField(std::string_view name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const char* word : {"secret", "password", "token", "credential", "accesskey", "access_key", "access-key",
                           "keyid", "key_id", "key-id"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

Result<SigningKeys> readCredentials(const CredentialLookup& environment,
                                    const std::function<void(const std::string&)>& warn) {
  // An unset variable and an empty one count as the same from here on.
  const auto variable = [&](const char* name) {
    const char* value = environment(name);
    return std::string(value == nullptr ? "" : value);
  };
  const std::string id = variable("AWS_ACCESS_KEY_ID");
  const std::string secret = variable("AWS_SECRET_ACCESS_KEY");
  if (!id.empty() && !secret.empty()) return SigningKeys{id, secret, variable("AWS_SESSION_TOKEN")};
  // Half a pair is an error, not a reason to go on to the file, which could hold the keys of
  // another account.
  if (!id.empty()) return fail("AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not");
  if (!secret.empty()) return fail("AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not");

  std::string profile = variable("AWS_PROFILE");
  if (profile.empty()) profile = "default";
  std::string path = variable("AWS_SHARED_CREDENTIALS_FILE");
  if (path.empty()) {
    const std::string home = variable("HOME");
    if (home.empty()) {
      return fail("no credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (HOME is not set, so there is no "
                  "~/.aws/credentials)");
    }
    path = home + "/.aws/credentials";
  }
  const std::string noCredentials = "no credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or give profile '" +
                                    escapeControlCharacters(profile) + "' in " + escapeControlCharacters(path);
  struct stat status;
  // Only a missing file is reported as having no credentials; any other stat error is left for
  // openFile to report.
  if (::stat(path.c_str(), &status) != 0 && errno == ENOENT) return fail(noCredentials);
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG check then
  // refuses it.
  auto file = openFile(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!file) return std::unexpected(file.error());
  // Asks the open descriptor again, so that type and mode belong to the file being read even if
  // the path was replaced after the stat.
  if (::fstat(file->get(), &status) != 0) return std::unexpected(osError("fstat", path, errno));
  if (!S_ISREG(status.st_mode)) return fail(escapeControlCharacters(path) + " is not a regular file");
  // 0044 is the read bit of group and of others: mode 0640 warns, 0600 does not. Reading goes on
  // either way.
  if ((status.st_mode & 0044) != 0) {
    warn("The credentials file " + escapeControlCharacters(path) +
         " can be read by other users; make it the user's alone (chmod 600)");
  }
  std::string text;
  char block[4096];
  for (;;) {
    const ssize_t n = ::read(file->get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(osError("read", path, errno));
    if (n == 0) break;
    text.append(block, static_cast<size_t>(n));
    // Checked after each block, so `text` never grows more than one block past the limit.
    if (text.size() > (size_t{1} << 20)) return fail(escapeControlCharacters(path) + " holds more than 1 MiB");
  }
  SigningKeys keys;
  bool inProfile = false;
  bool found = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack its newline.
    if (end == std::string::npos) end = text.size();
    const std::string line = trim(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      // The name in brackets must equal the profile exactly, apart from blanks around it. Each
      // header sets `inProfile` anew, so keys of other sections are skipped; if a profile appears
      // twice, its sections are merged and the later value wins.
      inProfile = trim(std::string_view(line).substr(1, line.size() - 2)) == profile;
      found = found || inProfile;
      continue;
    }
    if (!inProfile) continue;
    // Splits at the first '=', so a value may itself contain that character.
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = trim(std::string_view(line).substr(0, equals));
    const std::string value = trim(std::string_view(line).substr(equals + 1));
    if (name == "aws_access_key_id") keys.accessKeyId = value;
    if (name == "aws_secret_access_key") keys.secretAccessKey = value;
    if (name == "aws_session_token") keys.sessionToken = value;
  }
  // A profile that is absent and one that lacks a key fail with different messages, which is why
  // `found` is kept apart from the keys. The session token is optional and not checked.
  if (!found) return fail(noCredentials);
  if (keys.accessKeyId.empty() || keys.secretAccessKey.empty()) {
    return fail(escapeControlCharacters(path) + ": profile '" + escapeControlCharacters(profile) +
                "' lacks aws_access_key_id or aws_secret_access_key");
  }
  return keys;
}
