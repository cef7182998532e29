// The meizu signature against Python's hashlib.
#include "internal/thirdparty/meizu/sign_request.h"

#include <gtest/gtest.h>

namespace brisend::tp::meizu {
namespace {

TEST(MeizuSign, SortedEscapedPairsThenColonSecret) {
  const std::pair<const char*, const char*> cases[] = {
      {"s b+/=&\xe4\xb8\xad", "18eeb935154215dfb582f91bac74cdda"},
      {"   ", "756e024862a32d44c8e894f72b8f5c1e"},  // only spaces: not empty, signed
  };
  for (auto [session, want] : cases) {
    const StrMap p = CheckSessionParams("1 2", "sec:ret", session, "u/1", 1700000000);
    EXPECT_EQ(p.at("sign"), want) << session;
    EXPECT_EQ(p.at("sign_type"), "md5");
    EXPECT_EQ(p.at("session_id"), session);
    EXPECT_EQ(p.size(), 6u);
  }
}

}  // namespace
}  // namespace brisend::tp::meizu
