#include "internal/pkg/log/log.h"

#include <gtest/gtest.h>

namespace log = brisend::log;

TEST(Log, Smoke) {
  log::Capture cap;
  log::Info("hello", {{"rid", 5}, {"guid", "x"}});
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\thello\t{\"rid\":5,\"guid\":\"x\"}"), std::string::npos) << lines[0];
}
