// Simulator of ximi's user-info service. It issues signs as the channel does (the record
// {"Chanelid":..,"Uid":..,"Token":".."} in type-1 padded private-key blocks, hex, with its
// own OpenSSL calls) and answers:
//   current path (query uid, chanelid, sign): a query string "status=ok&response=<record>"
//     for a sign it issued with that uid and chanelid, else "status=fail&result=sign error";
//   older path (query data = the request record as JSON): the user's record as JSON when the
//     token is the user's, else {"Retcode":3}.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "testkit/channelserver/channelserver.h"
#include "testkit/channelserver/rsa_key.h"

namespace testkit::sim {

class XimiService {
 public:
  XimiService(ChannelServer& cs, std::string oldPath, std::string newPath,
              std::shared_ptr<const RsaKey> key);
  // A sign for the record, and the user's token for older logins.
  std::string IssueSign(int64_t chanelid, int64_t uid, const std::string& token);
  // The answer record for a user ("Retcode", "Uid", "NickName", "Gender", ...).
  void SetUser(int64_t uid, nlohmann::json record);

 private:
  struct State {
    std::mutex mu;
    std::set<std::string> signs;  // "<uid>/<chanelid>/<sign>"
    std::map<int64_t, std::string> tokens;
    std::map<int64_t, nlohmann::json> users;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
  std::shared_ptr<const RsaKey> key_;
};

}  // namespace testkit::sim
