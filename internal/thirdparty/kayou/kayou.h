// The "kayou" verifier, and the user-information service that kayou, laiyouxi and letu
// share: one request shape (com 1001, task 1, the time and the player's open ID) and one
// answer (status, msg, and the player's nick, head and sex).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace brisend::tp::kayou {

// The service's answer.
struct Answer {
  int64_t Status = 0;
  std::string Msg;
  std::string Nick, Head;
  int64_t Sex = 0;
};
// Reads the answer; the error is the reader's.
::utils::Result<Answer> ReadAnswer(std::string_view body);
// The answer as the error texts show it.
std::string AnswerText(const Answer& a);

// A form body of the pairs, values form-escaped.
std::string FormBody(const std::map<std::string, std::string>& pairs);

// POSTs the signed form to url and reads the answer; refusals as the kayou family words them.
boost::asio::awaitable<::utils::Result<Answer>> PostForm(std::string url, std::string body);

// The Result of an accepted player: userName, openID and the answer's profile, the user name
// standing in for an empty nick.
thirdparty::Result AcceptedPlayer(std::string userName, std::string openID, const Answer& a);

struct EntityKayouInfo {
  std::string ProURL;
  std::string AppID;
  std::string Secret;  // read, no part of the check
};

class Kayou final : public thirdparty::Thirdpartyer {
 public:
  ::utils::Error Config(std::string_view section) override;
  boost::asio::awaitable<thirdparty::VerifyOutcome> Verify(thirdparty::Params& p) override;

  std::map<std::string, EntityKayouInfo> AppInfos;
};

void Register();

}  // namespace brisend::tp::kayou
