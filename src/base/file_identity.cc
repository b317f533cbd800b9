/*
 * Reduces a stat result to fixed-width integers that can be compared field by field, with each
 * time as one count of nanoseconds.
 */
#include "base/file_identity.h"

namespace {

// 2 s and 5 ns give 2000000005; the cast comes first so that the product is computed in 64 bits.
int64_t nanoseconds(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

FileIdentity identityOf(const struct stat& status) {
  return FileIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
                      static_cast<int64_t>(status.st_size), nanoseconds(status.st_mtim),
                      nanoseconds(status.st_ctim)};
}
