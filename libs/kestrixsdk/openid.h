// Sealed open-ID records: a small JSON record, PKCS#7-padded, AES-CBC enciphered with the
// key of one application and channel (IV = the key's first 16 bytes), then standard base64.
//
//   JSON   {"traceid":..,"appid":..,"channelid":..,"method":..,"openid":..,"ext":..,
//           "tokenid":..,"ts":<ms>}   no blanks, empty fields left out, < > & as \u003c..
//   pad    1..16 bytes each holding the count (a full block when already aligned)
//   AES    CBC, key 16/24/32 bytes (AES-128/192/256), IV = key[0:16]
//   text   standard base64 with "=" padding, no line breaks
//
// Peers read this format byte for byte. All functions are safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "libs/utils/error.h"

namespace kestrixsdk {

struct OpenIDData {
  std::string TraceID;
  std::string AppID;
  std::string ChannelID;
  std::string Method;
  std::string OpenID;
  std::string Ext;
  std::string TokenID;
  int64_t Timestamp = 0;

  // Clears every field.
  void Release();
};

// One application key: the cipher key and its IV.
class AESData {
 public:
  const std::string& Key() const { return key_; }
  std::string_view IV() const { return std::string_view(key_).substr(0, 16); }

 private:
  friend utils::Result<std::shared_ptr<const AESData>> NewAESData(std::string_view key);
  std::string key_;
};
using AESDataPtr = std::shared_ptr<const AESData>;

struct Config {
  std::string APIDomain;                                              // "api_domain"
  std::map<std::string, std::map<std::string, std::string>> AppKeys;  // "appkeys"
  std::string CPKey;                                                  // "cpkey"
  uint32_t CPID = 0;                                                  // "cpid"
};

// "invalid openid" and "appkey not exists"; callers compare errors against these.
const utils::Error& ErrInvalidOpenID();
const utils::Error& ErrAppKeyNotExistx();

// Keeps conf and registers every key of conf.AppKeys; stops at the first key the cipher
// refuses with "invalid appkey, appid: %s, channelid: %s, error: %s" (never the key).
utils::Error Init(const Config& conf);
// The configuration last given to Init.
Config GetConfig();

// A key of 16, 24 or 32 bytes; other lengths give "invalid key size N".
utils::Result<AESDataPtr> NewAESData(std::string_view key);
// Registers (or replaces) the key of appID_channelID; a refused key changes nothing.
utils::Error AddAESKey(std::string_view appID, std::string_view channelID, std::string_view key);
// The registered key of the pair, or null.
AESDataPtr LookupAESKey(std::string_view appID, std::string_view channelID);

utils::Result<std::string> EncryptOpenIDData(std::string_view traceID, std::string_view appID,
                                             std::string_view channelID, std::string_view method,
                                             std::string_view openID, std::string_view ext);
utils::Result<std::string> EncryptOpenIDDataWithKey(const AESData& key, std::string_view traceID,
                                                    std::string_view appID,
                                                    std::string_view channelID,
                                                    std::string_view method,
                                                    std::string_view openID, std::string_view ext);
// Seals with method "virtual", no open ID and userID as ext.
utils::Result<std::string> GenerateVirtualLoginData(std::string_view traceID,
                                                    std::string_view appID,
                                                    std::string_view channelID,
                                                    std::string_view userID);
utils::Result<OpenIDData> DecryptOpenIDDataWithKey(const AESData& key, std::string_view sealed);

// Building blocks, exposed for tests and readers of the format.
std::string MarshalOpenIDData(const OpenIDData& d);
utils::Result<OpenIDData> UnmarshalOpenIDData(std::string_view json);

}  // namespace kestrixsdk
