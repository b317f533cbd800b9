#include "driver/empty_pool.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/test_support.h"

TEST(AllowEmptyPool, SettingIsYesOrNo) {
  struct Case {
    const char* value;
    std::optional<bool> want;
  } cases[] = {
      {"", false}, {"no", false}, {"yes", true},
      {"Yes", std::nullopt}, {"1", std::nullopt}, {"true", std::nullopt}, {" yes", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    testing_support::ScopedEnv setting("MKAPTREPO_ALLOW_EMPTY", c.value);
    auto allowed = allowEmptyPool();
    if (c.want) {
      ASSERT_TRUE(allowed.has_value());
      EXPECT_EQ(*allowed, *c.want);
    } else {
      ASSERT_FALSE(allowed.has_value());
      EXPECT_EQ(allowed.error().message, std::string("MKAPTREPO_ALLOW_EMPTY is not yes or no: ") + c.value);
    }
  }
}
