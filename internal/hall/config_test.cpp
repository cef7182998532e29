// The directory's options and the links' settings as the configuration gives them.
#include <gtest/gtest.h>

#include "configs/configs.h"
#include "internal/hall/hall.h"

namespace brisend::hall {
namespace {

TEST(HallConfig, OptionsFromConfig) {
  configs::EnvOpt opt;
  opt.DeployType = 1;
  opt.Brand = configs::EntityBrand{.ID = 3};
  configs::EntityHall h;
  h.OuterIP = "s.example";
  h.OuterPort = {1, 2};
  h.InnerIP = "in.example";
  h.InnerPort = {3};
  h.IDs = {"5", "7-9", "x"};
  h.IPGroupURL = "http://g/%d";
  h.KQTestIP = "t.example";
  h.KQTestPort = 4;
  opt.Hall = h;
  configs::SetEnvOpt(opt);

  Options o = OptionsFromConfig();
  EXPECT_EQ(o.miniGameIDs, (std::vector<uint32_t>{5, 7, 8, 9}));
  EXPECT_EQ(o.ip, "s.example");
  EXPECT_EQ(o.ports, (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(o.innerIP, "in.example");
  EXPECT_EQ(o.innerPorts, std::vector<uint16_t>{3});
  EXPECT_EQ(o.kqTestIP, "t.example");
  EXPECT_EQ(o.kqTestPort, 4);
  EXPECT_EQ(o.brandID, 3);
  EXPECT_EQ(o.deployType, 1);
  EXPECT_EQ(o.ipGroupURL, "http://g/%d");

  // deploy_type 1: Fetch makes no request.
  Init();
  EXPECT_FALSE(Fetch(1));
  EXPECT_EQ(Default().Copy().groups[GroupTypeMiniGame - 1].Map.size(), 4u);
}

}  // namespace
}  // namespace brisend::hall
