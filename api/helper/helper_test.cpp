// Mini-game hall addresses: the rules in order, with the scrambled token.
#include "api/helper/helper.h"

#include <gtest/gtest.h>

#include "libs/pactline/des.h"

namespace hp = brisend::helper;

namespace {
std::string Token(const std::string& plain) {
  return pactline::Encode2(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
}
}  // namespace

TEST(MiniGameHallAddrs, Rules) {
  std::string tok = Token("9001|10.0.0.7");
  ASSERT_EQ(tok.size(), 26u);
  struct Case {
    const char* name;
    brisend::configs::MiniGameDomains d;
    std::string host;
    std::uint32_t appid;
    std::vector<std::string> want;
  } cases[] = {
      {"fixed domain wins",
       {"games.example", "", "", {"c%s.example"}},
       "l-ab3.login.example",
       5,
       {"games.example/" + tok}},
      {"candidates filled with the group",
       {"", "^nomatch$", "", {"a-%s.example", "b-%s.example"}},
       "l-ab3.login.example",
       5,
       {"a-ab.example/" + tok, "b-ab.example/" + tok}},
      {"accelerate with two groups wins",
       {"", "l-(\\w+)\\d\\.(\\w+)\\.example", "h-%s.%s.example", {"c-%s"}},
       "l-ab3.login.example",
       5,
       {"h-ab.login.example/" + tok}},
      {"empty accelerate pattern never applies",
       {"", "", "h-%s.%s", {"c-%s"}},
       "l-ab3.x.example",
       5,
       {"c-ab/" + tok}},
      {"invalid accelerate pattern never applies",
       {"", "(", "h-%s.%s", {"c-%s"}},
       "l-ab3.x.example",
       5,
       {"c-ab/" + tok}},
      {"no login pattern: agent of the app",
       {"", "", "", {"c-%s"}},
       "www.example",
       5,
       {"agent5/" + tok}},
      {"no login pattern: agent of app 0",
       {"", "", "", {"c-%s"}},
       "www.example",
       6,
       {"agent0/" + tok}},
      {"no candidates: agent", {"", "", "", {}}, "l-q1.example", 5, {"agent5/" + tok}},
      {"template percent is not a format",
       {"", "", "", {"%%%s%d"}},
       "l-q1.example",
       5,
       {"%q/" + tok}},
  };
  for (auto& c : cases) {
    hp::SetMiniGameDomainsForTest(c.d, {{0, "agent0"}, {5, "agent5"}});
    brisend::server::NodeContext nc;
    nc.Host = c.host;
    EXPECT_EQ(hp::GetMiniGameHallAddrs(nc, "10.0.0.7", 9001, c.appid), c.want) << c.name;
  }
  // No agent at all: the entry starts with "/".
  hp::SetMiniGameDomainsForTest({}, {});
  brisend::server::NodeContext nc;
  EXPECT_EQ(hp::GetMiniGameHallAddrs(nc, "10.0.0.7", 9001, 1), std::vector<std::string>{"/" + tok});
}
