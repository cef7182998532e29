// The Baidu login-state check shared by baidu and baidunet.
#include "internal/thirdparty/baidu/login_state.h"

#include "libs/utils/digest.h"

namespace brisend::tp::baidu {

StrMap RequestParams(const EntityApp& app, std::string_view accessToken) {
  const std::string token(accessToken);
  return StrMap{{"AppID", app.ID}, {"AccessToken", token}, {"Sign", utils::Md5Sum(app.ID + token + app.Secret)}};
}

bool AnswerSignOK(const VerifyLoginStateResult& a, const EntityApp& app) {
  return utils::Md5Sum(app.ID + a.ResultCode + a.Content + app.Secret) == a.Sign;
}

std::string ContentText(std::string_view content, bool base64) {
  std::string text = utils::UrlDecode(content);
  if (!base64) return text;
  const auto bytes = utils::Base64Decode(text);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace brisend::tp::baidu
