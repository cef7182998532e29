// The signed-parameter channels replace their placeholders in the aggregate: each key gets
// its own verifier type from the package the key table names.
#include <gtest/gtest.h>

#include <typeinfo>

#include "internal/pkg/thirdparty/thirdparty.h"
#include "internal/thirdparty/baidu/baidu.h"
#include "internal/thirdparty/baidunet/baidunet.h"
#include "internal/thirdparty/chigua/chigua.h"
#include "internal/thirdparty/douyin/douyin.h"
#include "internal/thirdparty/douyinh5/douyinh5.h"
#include "internal/thirdparty/frame/keys.h"
#include "internal/thirdparty/huaweih5/huaweih5.h"
#include "internal/thirdparty/huaweijos/huaweijos.h"
#include "internal/thirdparty/huaweiquickgame/huaweiquickgame.h"
#include "internal/thirdparty/jdh5/jdh5.h"
#include "internal/thirdparty/jl/jl.h"
#include "internal/thirdparty/meizu/meizu.h"
#include "internal/thirdparty/register_all.h"
#include "internal/thirdparty/toutiao/toutiao.h"
#include "internal/thirdparty/vivo/vivo.h"
#include "internal/thirdparty/xiaomi/xiaomi.h"
#include "internal/thirdparty/xiaomih5/xiaomih5.h"
#include "internal/thirdparty/xiaomiweb/xiaomiweb.h"

namespace brisend::tp {
namespace {

TEST(SignedChannels, RegisteredUnderTheirKeys) {
  thirdparty::ResetForTest();
  RegisterAll();
  struct Row {
    const char* key;
    const char* package;
    const std::type_info& type;
  };
  const Row rows[] = {
      {"huaweih5", "huaweih5", typeid(huaweih5::HuaweiH5)},
      {"hwjos", "huaweijos", typeid(huaweijos::HuaweiJos)},
      {"hwquickgame", "huaweiquickgame", typeid(huaweiquickgame::HuaweiQuickGame)},
      {"xiaomi", "xiaomi", typeid(xiaomi::Xiaomi)},
      {"gold", "xiaomi", typeid(xiaomi::Xiaomi)},
      {"mih5", "xiaomih5", typeid(xiaomih5::XiaomiH5)},
      {"miweb", "xiaomiweb", typeid(xiaomiweb::Xiaomiweb)},
      {"baidu", "baidu", typeid(baidu::Baidu)},
      {"baidunet", "baidunet", typeid(baidunet::BaiduNet)},
      {"douyin", "douyin", typeid(douyin::Douyin)},
      {"douyinh5", "douyinh5", typeid(douyinh5::DouyinH5)},
      {"chigua", "chigua", typeid(chigua::ChiGua)},
      {"jl", "jl", typeid(jl::Jl)},
      {"jd", "jdh5", typeid(jdh5::JingdongH5)},
      {"meizu", "meizu", typeid(meizu::Meizu)},
      {"toutiao", "toutiao", typeid(toutiao::Toutiao)},
      {"vivo", "vivo", typeid(vivo::Vivo)},
  };
  for (const Row& r : rows) {
    const ChannelKey* k = FindChannelKey(r.key);
    ASSERT_NE(k, nullptr) << r.key;
    EXPECT_EQ(k->package, r.package) << r.key;
    auto* w = thirdparty::Get(r.key);
    ASSERT_NE(w, nullptr) << r.key;
    auto& wrapped = w->Wrapped();
    EXPECT_EQ(typeid(wrapped), r.type) << r.key;
  }
  EXPECT_NE(&thirdparty::Get("xiaomi")->Wrapped(), &thirdparty::Get("gold")->Wrapped());
  thirdparty::ResetForTest();
}

}  // namespace
}  // namespace brisend::tp
