// The login endpoints over HTTP with JSON bodies, on the default route table (any method):
//
//   "/loginbyguest"     ReqLoginByGuest     -> RspLoginByGuest     (DoLoginByGuest)
//   "/allocrole"        ReqAllocRole        -> RspAllocRole        (DoAllocRole)
//   "/loginbyusername"  ReqLoginByUsername  -> RspLoginByUsername  (DoLoginByUsername)
//   "/logintest"        body not read       -> "ok"
//   "/loginbyother"     ReqLoginByOther     -> the channel-login reply text (RouteHandler)
//   "/othertest"        body not read       -> "ok"
//
// Each request gets a session record of its own (a fresh version-1 GUID, no stop signal, so
// its wait ends on the reply or the timer) and one JSON answer with status 200; the outcome
// is in "status" (the result code) and "msg". At the end the request GUID's reply slots are
// dropped and the record goes back to the pool. A body over kMaxBody bytes, a body that is
// not a JSON object of the right field types, and (for "/loginbyusername") a null body are
// answered with 255 "unknown". Neither the body nor the password is ever logged.
//
// [thread-safe] Handlers run in the HTTP server's tasks, any number at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "api/guest/msg.h"
#include "api/other/front.h"
#include "api/http/json_record.h"
#include "api/username/username.h"
#include "internal/httpserver/handler.h"
#include "internal/server/node_context.h"

namespace brisend::http {

// Login bodies are a few hundred bytes; anything larger is refused before it is parsed.
inline constexpr std::size_t kMaxBody = 16 * 1024;

struct ReqLoginByGuest {
  std::string AppType;
  std::uint64_t Version = 0;
  std::uint32_t AppID = 0;
  std::uint32_t ChannelID = 0;
  std::uint16_t ClientType = 0;
  std::string DeviceCode;
  std::string UserName;  // the device GUID as hexadecimal text
  bool Sex = false;
  jsonrec::Fields Bind();
};

struct ReqAllocRole {
  std::string AppType;
  std::uint64_t Version = 0;
  std::uint32_t AppID = 0;
  std::uint32_t ChannelID = 0;
  std::uint16_t ClientType = 0;
  std::string DeviceCode;
  std::string NickName;
  std::uint32_t Avatar = 0;
  std::uint32_t Brand = 0;
  std::uint8_t Sex = 0;
  std::uint32_t Recommend = 0;
  jsonrec::Fields Bind();
};

struct ReqLoginByUsername {
  std::string AppType;
  std::uint64_t Version = 0;
  std::uint32_t AppID = 0;
  std::uint32_t ChannelID = 0;
  std::uint16_t ClientType = 0;
  std::string DeviceCode;
  std::uint32_t GameShortName = 0;
  bool IsZoltePlatform = false;
  std::string UserName;
  std::string Password;  // hexadecimal MD5 of the password, either letter case
  std::string MacAddress;
  std::string LoginDomain;
  std::uint32_t UserID = 0;
  jsonrec::Fields Bind();
};

// The channel-login request; "key" is read but not used.
struct ReqLoginByOther {
  std::string AppType;
  std::uint64_t Key = 0;
  std::uint64_t Version = 0;
  std::uint32_t AppID = 0;
  std::uint32_t ChannelID = 0;
  std::uint16_t ClientType = 0;
  std::string DeviceCode;
  std::string URI;
  std::string Value;  // the request parameters as a query text
  std::string LoginDomain;
  jsonrec::Fields Bind();
};

// The URI without its scheme and the channel-login request (the query "value" parsed, the
// verifier-owned names dropped). A malformed "value" is an error (the parser's, never the
// value itself).
std::pair<other::LoginURI, ::utils::Error> parseParams(const server::NodeContextPtr& node,
                                                       const ReqLoginByOther& req,
                                                       thirdparty::Params& params);

// The session record of one request: fresh GUID, fields from the body, IP from the request.
server::NodeContextPtr NewRequestNode(const pactline::UUID& guid, std::uint64_t version,
                                      std::uint32_t appID, std::uint32_t channelID,
                                      std::uint16_t clientType, std::string host,
                                      std::string_view deviceCode, std::string_view appType,
                                      std::uint32_t ip);
// True for an "apptype" of minigame in any letter case.
bool IsMiniGame(std::string_view appType);

// Core request bodies built from the JSON records.
guest::MsgRouteLoginByGuestV3 NewMsgRouteLoginByGuest(const server::NodeContext& node,
                                                      const ReqLoginByGuest& req);
guest::MsgRouteAllocRole NewMsgRouteAllocRole(const server::NodeContext& node,
                                              const ReqAllocRole& req);
username::MsgRouteLoginByUsernameV3 NewMsgRouteLoginByUsername(const server::NodeContext& node,
                                                               const ReqLoginByUsername& req);

// Answer bodies (JSON texts, keys in the documented order).
std::string RspLoginByGuest(std::uint8_t status, std::uint32_t userID,
                            const guest::MsgLoginByGuestSuccess* ok);
std::string RspLoginByUsername(std::uint8_t status, std::uint32_t userID,
                               const username::MsgLoginByUsernameReply* ok);
std::string RspAllocRole(std::uint8_t status, std::string_view userName);
// The "status" of a role allocation answered by the database server: its result when it fits
// one byte, else 255 (a result such as 0x0100 must not read as 0, "OK").
std::uint8_t AllocRoleStatus(std::uint16_t result);

// Handlers.
boost::asio::awaitable<void> LoginByGuest(httpserver::ResponseWriter& w, httpserver::Request& r);
boost::asio::awaitable<void> AllocRole(httpserver::ResponseWriter& w, httpserver::Request& r);
boost::asio::awaitable<void> LoginByUsername(httpserver::ResponseWriter& w, httpserver::Request& r);
boost::asio::awaitable<void> LoginByUsernameTest(httpserver::ResponseWriter& w,
                                                 httpserver::Request& r);
// Answers the reply text of RouteHandler, or the status-7 text when it did not run.
boost::asio::awaitable<void> LoginByOther(httpserver::ResponseWriter& w, httpserver::Request& r);
boost::asio::awaitable<void> LoginByOtherTest(httpserver::ResponseWriter& w,
                                              httpserver::Request& r);

// Enters the six paths on httpserver::DefaultMux(). Call once at start-up.
void Register();

}  // namespace brisend::http
