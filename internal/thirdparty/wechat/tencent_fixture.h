// Test fixture of the Tencent-family verifiers: the fake channel server with the Tencent
// simulators, a real redis-server holding application records and receiving after-login
// hashes, an I/O thread, and helpers to run one verification.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "configs/configs.h"
#include "internal/env/env.h"
#include "internal/pkg/thirdparty/thirdparty.h"
#include "internal/server/node_context.h"
#include "internal/thirdparty/frame/course.h"
#include "testkit/channelserver/canary.h"
#include "testkit/channelserver/channelserver.h"
#include "testkit/channelserver/tencent_sim.h"
#include "testkit/stores/stores.h"

namespace brisend::tp::testing {

class TencentFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ = new Shared;
    testkit::ChannelServer::TrustTestCA();
    configs::EnvOpt opt;
    configs::EntityRedis rs;
    rs.Addr = s_->redis.Addr();
    rs.DBName = 0;
    rs.PoolSize = 2;
    opt.WechatAppInfoRedisOpt = rs;
    rs.DBName = 1;
    opt.BusinessRedisOpt = rs;
    opt.Brand = configs::EntityBrand{};
    opt.Brand->ID = 1;
    configs::SetEnvOpt(opt);
    env::InitOptions io;
    io.seedFile = "/nonexistent/Redis8Old.json";
    ASSERT_FALSE(env::Init(opt, s_->io.get_executor(), io));
    ASSERT_FALSE(configs::InitThirdPartyText(
        "userfrom:\n  wechat: 21\n  mobileqq: 22\n  qq: 23\n  ysdk: 24\n"));
  }
  static void TearDownTestSuite() {
    env::Stop();
    s_->StopThread();
    env::Release();
    delete s_;
    s_ = nullptr;
  }

  // A record of the application-record Redis.
  static void PutAppRecord(const std::string& key, const std::string& secret) {
    std::string json = R"({"app_id":"1","wechat_synckey":")" + secret + R"("})";
    Run(env::GetWechatAppInfoRedisConn()->Set(key, json));
  }
  static std::map<std::string, std::string> Hash(const std::string& key) {
    auto r = Run(env::GetBusinessRedisConn()->HGetAll(key));
    std::map<std::string, std::string> out;
    if (r) out.insert(r->begin(), r->end());
    return out;
  }
  static void SetBrand(int64_t id) {
    configs::EnvOpt opt = configs::GetEnvOpt();
    if (!opt.Brand) opt.Brand = configs::EntityBrand{};
    opt.Brand->ID = id;
    configs::SetEnvOpt(opt);
  }

  template <class T>
  static T Run(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(s_->io, std::move(a), boost::asio::use_future).get();
  }

  // A request with the session's application and channel, the login URI's segments and the
  // query parameters.
  static thirdparty::Params MakeParams(std::map<std::string, std::string> q,
                                       std::vector<std::string> uri = {"login"}, uint32_t appID = 1,
                                       uint32_t channelID = 2) {
    thirdparty::Params p;
    p.NodeContext = std::make_shared<server::NodeContext>();
    p.NodeContext->AppID = appID;
    p.NodeContext->ChannelID = channelID;
    p.URIParams = std::move(uri);
    for (auto& [k, v] : q) p.Set(k, v);
    return p;
  }

  static thirdparty::VerifyOutcome Verify(thirdparty::Thirdpartyer& v, thirdparty::Params& p) {
    return Run(v.Verify(p));
  }

  static testkit::ChannelServer& CS() { return s_->cs; }
  static testkit::TencentSim& Sim() { return s_->sim; }

 private:
  struct Shared {
    testkit::RedisServer redis;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    testkit::ChannelServer cs;
    testkit::TencentSim sim{cs};
    void StopThread() {
      work.reset();
      io.stop();
      if (thread.joinable()) thread.join();
    }
    ~Shared() { StopThread(); }
  };
  static inline Shared* s_ = nullptr;
};

}  // namespace brisend::tp::testing
