/*
 * Checks the errno texts in lower case, and how osError puts one behind the operation and path.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

TEST(SystemErrorText, LowerCaseOrNumber) {
  EXPECT_EQ(systemErrorText(ENOENT), "no such file or directory");
  EXPECT_EQ(systemErrorText(ELOOP), "too many levels of symbolic links");
  EXPECT_EQ(systemErrorText(ENOEXEC), "exec format error");
  // No errno has this number, so strerrordesc_np returns nullptr.
  EXPECT_EQ(systemErrorText(9999), "errno 9999");
  EXPECT_EQ(osError("lstat", "pool", ENOENT).message, "lstat pool: no such file or directory");
}
