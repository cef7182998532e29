#include "libs/utils/gofmt.h"

#include <gtest/gtest.h>

TEST(Gofmt, Smoke) {
  EXPECT_EQ(utils::Sprintf("a %d %s %v", 5, "x", true), "a 5 x true");
}
