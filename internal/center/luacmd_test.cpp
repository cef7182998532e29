#include "internal/center/luacmd.h"

#include <gtest/gtest.h>

namespace brisend::center {
namespace {

TEST(LuaCmd, Grammar) {
  using P = std::vector<std::string>;
  struct Case {
    std::string in;
    int cmd;
    P params;
  };
  const Case cases[] = {
      {"", 0, {}},
      {"ADDIP(1,2,3)", 0, {}},  // no "lua" anywhere
      {"lua", 0, {}},
      {"lua ''", 0, {}},
      {"lua ADDIP('10.0.0.1', 12, 3)", 1, {"10.0.0.1", "12", "3"}},
      {"lua addip(\"10.0.0.1\", 12, 3)", 1, {"10.0.0.1", "12", "3"}},
      {"lua addip(10.0.0.1, 12)", 1, {"10.0.0.1", "12"}},
      {"lua  RemoveIP ( a ,1,4)", 2, {"a", "1", "4"}},
      {"lua LOCKHALL(3, 4)", 6, {"3", "4"}},
      {"lua LOCKHALL()", 6, {""}},
      {"lua UNLOCKHALL(5", 7, {"5"}},
      {"lua LOCKHALL(1)(2)", 6, {"1"}},
      {"lua LOCKHALL 5", 0, {}},
      {"lua FOO(1)", 0, {}},
      {"lua note=1", 0, {}},
      {"lua ip=10.0.0.9", 5, {"ip", "10.0.0.9"}},
      {"lua ipx=a=b", 5, {"ipx", "a", "b"}},
      {"lua 'ip=1.2.3.4'", 5, {"ip", "1.2.3.4"}},
      {"lua ADDIP('a=b',1,3)", 0, {}},  // an "=" anywhere makes it the assignment form
      {"lua LOCKHALL(1)\n", 6, {"1"}},
      // Only the "lua" prefix is stripped: a trailing a, l or u stays part of the argument.
      {"lua ip=10.0.0.1a", 5, {"ip", "10.0.0.1a"}},
      {"lua ADDIP(hall.local, 1, 3)", 1, {"hall.local", "1", "3"}},
      {"lua ip=ual", 5, {"ip", "ual"}},
  };
  for (const auto& c : cases) {
    auto r = DecodeLuaCmd(c.in);
    EXPECT_EQ(r.cmd, c.cmd) << c.in;
    EXPECT_EQ(r.params, c.params) << c.in;
  }
}

}  // namespace
}  // namespace brisend::center
