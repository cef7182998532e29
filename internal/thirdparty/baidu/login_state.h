// The Baidu login-state check that "baidu" (form POST) and "baidunet" (GET, base64 content)
// share: the MD5-signed request, the answer's MD5 signature and the content holding the
// player's UID.
//
//   request:  AppID, AccessToken, Sign = md5(id + access_token + secret)
//   answer:   ResultCode "1" passes; Sign must equal md5(id + ResultCode + Content + secret)
//             over Content exactly as received
//   content:  baidu: query-unescaped JSON {"UID": "..."}
//             baidunet: base64 (fill optional) of the query-unescaped text, then that JSON
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "internal/pkg/thirdparty/thirdparty.h"
#include "libs/utils/error.h"

namespace brisend::tp {
class Section;
}

namespace brisend::tp::baidu {

struct EntityApp {
  std::string ID;      // id, sent as "AppID", part of both signatures
  std::string Key;     // key, read and not used
  std::string Secret;  // secret, part of both signatures
};

using StrMap = std::map<std::string, std::string>;

// AppID, AccessToken and Sign.
StrMap RequestParams(const EntityApp& app, std::string_view accessToken);

// Both channels' answers (baidunet's carries ResultMsg and AppID besides).
struct VerifyLoginStateResult {
  std::string AppID;  // baidunet, not used
  std::string ResultCode;
  std::string ResultMsg;  // baidunet
  std::string Sign;
  std::string Content;
  std::string UID;  // baidu, not used
};

// True when the answer's Sign is the lower-case hex MD5 of id, code, content and secret.
bool AnswerSignOK(const VerifyLoginStateResult& a, const EntityApp& app);

// The content as the JSON text to decode: baidu query-unescapes it (a malformed escape
// leaves the empty text); baidunet also base64-decodes the unescaped text.
std::string ContentText(std::string_view content, bool base64);

// Reads one apps entry (id, key, secret) of a section.
void ReadApp(tp::Section& s, EntityApp& app);

// Where the two channels differ.
struct Variant {
  std::string_view key;     // channel key, as error texts name it
  bool net = false;         // GET with the base64 content (baidunet), else form POST
  std::string_view prefix;  // account prefix
  int nickLength = 0;       // length of the random nickname
};
inline constexpr Variant kBaidu{"baidu", false, "baidu", 16};
inline constexpr Variant kBaiduNet{"baidunet", true, "bdn", 20};

// The channel's answer; "unmarshal <record> error: ..." when it is not of that shape.
::utils::Result<VerifyLoginStateResult> ParseLoginState(const Variant& v, std::string_view body);
// The player's UID out of the answer's content; an error when the content is not JSON or
// names none.
::utils::Result<std::string> ContentUID(const Variant& v, std::string_view content);

// The whole check of one login against the login-state service at url.
boost::asio::awaitable<thirdparty::VerifyOutcome> VerifyLoginState(
    const Variant& v, const std::string& url, const std::map<uint32_t, EntityApp>& apps,
    const thirdparty::Params& p);

}  // namespace brisend::tp::baidu
