// The user-event writers: one per kind of event, each builds a Msg and hands its JSON to the
// Kafka producer under the topic of the `kafka` section (no key). Without a `kafka` section
// every writer returns at once with no error.
//
//   writer              event                  called by
//   AllocRole           1                      role allocation
//   Register            2                      account registration
//   ThirdpartyRegister  4 (+8 with "invite")   registration from a channel login
//   Login               32                     guest and user-name logins
//   LoginByThirdparty   48 (+8 with "invite",  channel login
//                       user-from 35/36 only)
//
// [thread-safe] Writers may be called from any task at once; SetOutput runs at start-up.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/record/msg.h"
#include "internal/pkg/thirdparty/params.h"
#include "internal/pkg/thirdparty/result.h"
#include "internal/server/node_context.h"
#include "libs/utils/error.h"

namespace brisend::record {

using Units36 = std::array<std::uint16_t, 36>;

// Hands one record value to the producer: (topic, value) -> the producer's answer.
using Sender = std::function<::utils::Error(const std::string& topic, std::string value)>;

// Where records go. `topic` empty and `send` empty: nothing configured.
struct Output {
  bool enabled = false;  // the configuration has a kafka section
  std::string topic;
  Sender send;           // empty: the producer was never set up
};
// Installs the output (tests). Without a call the output is the configuration's kafka
// section and the environment's producer.
void SetOutput(Output o);
// The output now in force.
Output CurrentOutput();

// The error of a writer whose output has a kafka section but no producer.
inline constexpr std::string_view kErrNoProducer = "please new producer first";

// Builders (pure; `now` is the record's one time text).
Msg BuildAllocRole(std::uint32_t userID, const Units36& userName, const Units36& nickName,
                   const server::NodeContext& node, const std::string& now, std::int64_t brandID);
Msg BuildLogin(std::uint32_t userID, std::uint32_t hallID, std::string_view hallIP,
               std::uint16_t hallPort, const server::NodeContext& node, const std::string& now);
Msg BuildThirdpartyRegister(const thirdparty::Params& p, const thirdparty::Result& r,
                            std::uint32_t userID, const std::string& now, std::int64_t brandID);
Msg BuildLoginByThirdparty(const thirdparty::Params& p, const thirdparty::Result& r,
                           std::uint32_t userID, std::uint32_t hallID, std::string_view hallIP,
                           std::uint16_t hallPort, bool isMinGameLogin, bool isNewUser,
                           const std::string& now, std::int64_t brandID);
Msg BuildRegister(std::string_view userFrom, std::string_view userName, std::uint32_t userID,
                  const thirdparty::Params& p, const std::string& now);

// Writers.
::utils::Error AllocRole(std::uint32_t userID, const Units36& userName, const Units36& nickName,
                         const server::NodeContext& node);
::utils::Error Login(std::uint32_t userID, std::uint32_t hallID, std::string_view hallIP,
                     std::uint16_t hallPort, const server::NodeContext& node);
::utils::Error ThirdpartyRegister(const thirdparty::Params& p, const thirdparty::Result& r,
                                  std::uint32_t userID);
::utils::Error LoginByThirdparty(const thirdparty::Params& p, const thirdparty::Result& r,
                                 std::uint32_t userID, std::uint32_t hallID,
                                 std::string_view hallIP, std::uint16_t hallPort,
                                 bool isMinGameLogin, bool isNewUser);
::utils::Error Register(std::string_view userFrom, std::string_view userName,
                        std::uint32_t userID, const thirdparty::Params& p);

}  // namespace brisend::record
