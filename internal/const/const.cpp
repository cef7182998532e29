// Result texts, platform of a client type and the Lua error replies.
#include "internal/const/const.h"

#include "internal/pkg/log/log.h"

namespace brisend::consts {

std::string_view M(uint8_t code) {
  switch (code) {
    case RcOk: return "OK";
    case RcErrorName: return "username error";
    case RcErrorPassword: return "password error";
    case RcErrorAlreadyLogin: return "already login";
    case RcErrorMac: return "macaddress error";
    case RcErrorLocked: return "locked";
    case RcErrorBusy: return "busy";
    case RcErrorLimit: return "limit";
    case RcErrorNeedMask: return "need mask";
    case RcErrorOutTime: return "timeout";
    case RcErrorMask: return "mask error";
    case RcErrorConcurrentLimited: return "concurrent limited";
    default: return "unknown";
  }
}

uint8_t GetPlatfrom(uint16_t clientType) {
  if (clientType & (ClientTypeAndroid | ClientTypeAndroidPad | ClientTypeAndroidTV)) return PlatformAndroid;
  if (clientType & (ClientTypeIphone | ClientTypeIpad | ClientTypeITV)) return PlatformApple;
  return PlatformUnknown;
}

std::string LuaQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += '\\';
          out += static_cast<char>('0' + c / 100);
          out += static_cast<char>('0' + (c / 10) % 10);
          out += static_cast<char>('0' + c % 10);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

namespace {

std::string SystemErrorRet(std::string_view code, std::string_view msg, const utils::Error& err) {
  std::string out = "return {status=20000,code=";
  out += LuaQuote(code);
  out += ",msg=";
  out += LuaQuote(msg);
  out += ",detail=";
  // The error's own text, without what may carry a secret (URL queries, keys, tokens).
  out += LuaQuote(err ? log::RedactText(err.Text()) : std::string());
  out += '}';
  return out;
}

}  // namespace

std::string ClientErrorRet(std::string_view code, const utils::Error& err) {
  return SystemErrorRet(code, "系统错误(C), 请稍后重试.", err);
}

std::string ServerErrorRet(std::string_view code, const utils::Error& err, utils::SourceLocation loc) {
  if (err) {
    log::Logger::Default().Log(log::Level::Error, "ServerError",
                               {{"code", code}, {"error", log::RedactText(err.Text())}}, loc);
  } else {
    log::Logger::Default().Log(log::Level::Error, "ServerError", {{"code", code}}, loc);
  }
  return SystemErrorRet(code, "系统错误(S), 请稍后重试.", err);
}

std::string UserErrorRet(std::string_view code, std::string_view msg) {
  std::string out = "return {status=10000,code=";
  out += LuaQuote(code);
  out += ",msg=";
  out += LuaQuote(msg);
  out += '}';
  return out;
}

}  // namespace brisend::consts
