/*
 * Runs parseAllowEmpty over a table of accepted and refused spellings, showing that case and
 * surrounding space count.
 */
#include "driver/empty_pool.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/test_support.h"

TEST(AllowEmptyPool, SettingIsYesOrNo) {
  struct Case {
    const char* value;
    bool valid;
    std::optional<bool> want;  // none: the variable says nothing
  } cases[] = {
      {"", true, std::nullopt}, {"no", true, false}, {"yes", true, true},
      {"Yes", false, std::nullopt}, {"1", false, std::nullopt}, {"true", false, std::nullopt},
      {" yes", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto allowed = parseAllowEmpty(c.value);
    if (c.valid) {
      ASSERT_TRUE(allowed.has_value());
      // Compares the optional inside the Result: for "" it holds nothing, for "no" it holds false,
      // and the two must not be mixed up.
      EXPECT_EQ(*allowed, c.want);
    } else {
      ASSERT_FALSE(allowed.has_value());
      EXPECT_EQ(allowed.error().message, std::string("MKAPTREPO_ALLOW_EMPTY is not yes or no: ") + c.value);
    }
  }
}
