#include "scan/plain_tar.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr size_t kMaxExtendedHeader = size_t{64} * 1024;
// Control archives hold a handful of files; the names are kept to check
// each against the others, so their number is bounded.
constexpr size_t kMaxMembers = 1000;

bool allZero(std::string_view bytes) { return bytes.find_first_not_of('\0') == std::string_view::npos; }

// A number as every tar reader reads it alike: optional leading blanks,
// octal digits, then only NULs and blanks. Base-256 and other spellings
// are refused.
bool readOctal(std::string_view field, uint64_t* value) {
  size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  const size_t digitsStart = i;
  uint64_t number = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (number > (UINT64_MAX >> 3)) return false;
    number = number * 8 + static_cast<uint64_t>(field[i] - '0');
  }
  if (i == digitsStart) return false;
  for (; i < field.size(); ++i) {
    if (field[i] != '\0' && field[i] != ' ') return false;
  }
  *value = number;
  return true;
}

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A time every reader takes: seconds that fit in 64 bits with room to spare
// (the installing tar refuses the extracting of a member whose time does not
// fit), and an optional fraction.
bool plainTime(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  const size_t point = text.find('.');
  const std::string_view seconds = text.substr(0, point);
  if (!allDigits(seconds) || seconds.size() > 18) return false;
  return point == std::string_view::npos || allDigits(text.substr(point + 1));
}

// An owner number that fits the 32-bit ids of the installing system.
bool plainId(std::string_view text) {
  return allDigits(text) && text.size() <= 10 && std::stoull(std::string(text)) < 0xFFFFFFFFull;
}

// What an extended header may set: nothing that names, sizes or links a
// member, only what leaves the extracted bytes as they are.
bool plainExtendedRecord(std::string_view key, std::string_view value) {
  if (key == "mtime" || key == "atime" || key == "ctime") return plainTime(value);
  if (key == "uid" || key == "gid") return plainId(value);
  if (key == "uname" || key == "gname") return value.find('\0') == std::string_view::npos;
  return false;
}

bool plainComponent(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  return std::all_of(component.begin(), component.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

std::string typeText(char type) {
  if (type > ' ' && type < 0x7F) return std::string("'") + type + "'";
  char code[8];
  static_cast<void>(std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned char>(type)));
  return code;
}

}  // namespace

void PlainTar::refuse(std::string reason) {
  state_ = State::kRefused;
  refusal_ = std::move(reason);
}

std::string PlainTar::refusal() const {
  switch (state_) {
    case State::kRefused:
      return refusal_;
    case State::kEnded:
      return "";
    case State::kHeader:
      return block_.empty() ? "the archive has no end marker" : "the archive is cut short";
    case State::kData:
    case State::kExtended:
      return "the archive is cut short";
  }
  return "";
}

void PlainTar::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    switch (state_) {
      case State::kRefused:
        return;
      case State::kEnded: {
        // Every reader stops at the first zero block, the installing tar
        // too (it is not told to read on), so what follows is read by none.
        // But the installer's side ends in a broken pipe when much follows
        // that no one reads: beyond a record's padding, it is refused.
        afterEnd_ += bytes.size();
        if (afterEnd_ > kMaxAfterEnd) refuse("the archive goes on after its end marker");
        return;
      }
      case State::kData:
      case State::kExtended: {
        const size_t taken = static_cast<size_t>(std::min<uint64_t>(remaining_, bytes.size()));
        if (state_ == State::kExtended && extended_.size() < extendedSize_) {
          extended_.append(bytes.substr(0, std::min<size_t>(taken, extendedSize_ - extended_.size())));
        }
        remaining_ -= taken;
        bytes.remove_prefix(taken);
        if (remaining_ == 0) {
          if (state_ == State::kExtended) {
            readExtendedHeader();
            if (state_ == State::kRefused) return;
          }
          state_ = State::kHeader;
        }
        break;
      }
      case State::kHeader: {
        const size_t taken = std::min(kBlock - block_.size(), bytes.size());
        block_.append(bytes.substr(0, taken));
        bytes.remove_prefix(taken);
        if (block_.size() == kBlock) {
          readHeader();
          block_.clear();
        }
        break;
      }
    }
  }
}

void PlainTar::readHeader() {
  const std::string_view header = block_;
  if (allZero(header)) {
    if (extendedPending_) return refuse("an extended header has no member after it");
    state_ = State::kEnded;
    return;
  }
  uint64_t recorded = 0;
  if (!readOctal(header.substr(148, 8), &recorded)) return refuse("a member header has a malformed checksum");
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
  }
  if (sum != recorded) return refuse("a member header has a bad checksum");
  const std::string_view magic = header.substr(257, 8);
  if (magic != std::string_view("ustar\0" "00", 8) && magic != std::string_view("ustar  \0", 8)) {
    return refuse("a member header is neither ustar nor GNU");
  }
  uint64_t size = 0;
  uint64_t ignored = 0;
  const bool numbersPlain = readOctal(header.substr(100, 8), &ignored) && readOctal(header.substr(108, 8), &ignored) &&
                            readOctal(header.substr(116, 8), &ignored) && readOctal(header.substr(124, 12), &size) &&
                            readOctal(header.substr(136, 12), &ignored);
  if (!numbersPlain) return refuse("a member header has a malformed number");
  // The ustar name prefix; in GNU headers the same bytes hold fields that
  // only incremental and sparse archives use.
  if (!allZero(header.substr(345, 155))) return refuse("a member header has a name prefix or GNU extensions");
  const size_t nameEnd = std::min<size_t>(header.substr(0, 100).find('\0'), 100);
  if (!allZero(header.substr(nameEnd, 100 - nameEnd))) return refuse("a member name has bytes after its end");
  const std::string_view rawName = header.substr(0, nameEnd);
  const uint64_t padded = size > UINT64_MAX - kBlock ? UINT64_MAX : (size + kBlock - 1) / kBlock * kBlock;

  const char type = header[156];
  if (type == 'x') {
    if (extendedPending_) return refuse("a member has two extended headers");
    if (size > kMaxExtendedHeader) return refuse("an extended header is larger than 64 KiB");
    extendedPending_ = true;
    extended_.clear();
    extendedSize_ = size;
    remaining_ = padded;
    if (remaining_ == 0) return readExtendedHeader();
    state_ = State::kExtended;
    return;
  }
  if (type != '0' && type != '\0' && type != '5') {
    return refuse("a member of type " + typeText(type) + " is neither a file nor a directory");
  }
  if (!allZero(header.substr(157, 100))) return refuse("a member header names a link target");
  extendedPending_ = false;
  const bool directory = type == '5';
  if (directory && size != 0) return refuse("a directory member has content");

  std::string_view name = rawName;
  if (name == "." || name == "./") {
    name = "";
  } else if (name.starts_with("./")) {
    name.remove_prefix(2);
  }
  if (name.ends_with('/')) {
    // Readers take a file named with a final "/" for a directory.
    if (!directory) return refuse("a file member's name ends in \"/\"");
    name.remove_suffix(1);
  }
  if (name.empty() && !directory) return refuse("a file member has no name");
  std::string_view rest = name;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (!plainComponent(component)) return refuse("a member name is not plain");
    if (slash == std::string_view::npos) break;
    const std::string_view parent = name.substr(0, static_cast<size_t>(component.data() - name.data()) + slash);
    for (const Member& earlier : members_) {
      if (earlier.name == parent && !earlier.directory) return refuse("a member lies below a file");
    }
    rest.remove_prefix(slash + 1);
  }
  for (const Member& earlier : members_) {
    if (earlier.name == name) return refuse("a member name appears twice");
    // A file cannot be made where an earlier member made a directory.
    if (!directory && earlier.name.size() > name.size() && earlier.name.starts_with(name) &&
        earlier.name[name.size()] == '/') {
      return refuse("a member lies below a file");
    }
  }
  if (members_.size() >= kMaxMembers) return refuse("the archive has more than 1000 members");
  members_.push_back(Member{std::string(name), directory, size});
  remaining_ = padded;
  state_ = remaining_ == 0 ? State::kHeader : State::kData;
}

void PlainTar::readExtendedHeader() {
  // Records "LENGTH KEY=VALUE\n", LENGTH counting the whole record.
  std::string_view records = extended_;
  while (!records.empty()) {
    const size_t space = records.find(' ');
    if (space == std::string_view::npos || space == 0 || space > 5) return refuse("an extended header is malformed");
    size_t length = 0;
    for (char c : records.substr(0, space)) {
      if (c < '0' || c > '9') return refuse("an extended header is malformed");
      length = length * 10 + static_cast<size_t>(c - '0');
    }
    if (length <= space + 1 || length > records.size() || records[length - 1] != '\n') {
      return refuse("an extended header is malformed");
    }
    const std::string_view record = records.substr(space + 1, length - space - 2);
    const size_t equals = record.find('=');
    if (equals == std::string_view::npos) return refuse("an extended header is malformed");
    const std::string_view key = record.substr(0, equals);
    if (!plainExtendedRecord(key, record.substr(equals + 1))) {
      const bool printable = plainComponent(key);
      return refuse("an extended header sets " + (printable ? "\"" + std::string(key) + "\"" : "an odd key"));
    }
    records.remove_prefix(length);
  }
  state_ = State::kHeader;
}
