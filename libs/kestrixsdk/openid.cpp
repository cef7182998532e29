// Sealing and opening of open-ID records, and the process-wide key registry.
#include "libs/kestrixsdk/openid.h"

#include <openssl/evp.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <unordered_map>

#include "libs/kestrixsdk/bytepool.h"

namespace kestrixsdk {
namespace {

struct Registry {
  std::shared_mutex mu;
  std::unordered_map<std::string, AESDataPtr> keys;
  Config conf;
};

Registry& Reg() {
  static Registry r;
  return r;
}

std::string PairName(std::string_view appID, std::string_view channelID) {
  std::string s;
  s.reserve(appID.size() + 1 + channelID.size());
  s.append(appID).append("_").append(channelID);
  return s;
}

const EVP_CIPHER* CipherFor(std::size_t keylen) {
  switch (keylen) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

// CBC over whole blocks, no padding of OpenSSL's own; out must hold len bytes.
bool Cbc(const AESData& k, bool enc, const uint8_t* in, int len, uint8_t* out) {
  const EVP_CIPHER* c = CipherFor(k.Key().size());
  if (!c) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  int n1 = 0, n2 = 0;
  bool ok = EVP_CipherInit_ex(ctx, c, nullptr, reinterpret_cast<const uint8_t*>(k.Key().data()),
                              reinterpret_cast<const uint8_t*>(k.IV().data()), enc ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out, &n1, in, len) == 1 &&
            EVP_CipherFinal_ex(ctx, out + n1, &n2) == 1 && n1 + n2 == len;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(const uint8_t* p, std::size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < n; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i < n) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (i + 1 < n) v |= uint32_t(p[i + 1]) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < n ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

int B64Val(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; line breaks are skipped. Appends to out; false on bad text.
bool Base64Decode(std::string_view s, bytepool::Buffer& out, std::size_t& n) {
  std::string clean;
  clean.reserve(s.size());
  for (char c : s)
    if (c != '\r' && c != '\n') clean += c;
  if (clean.size() % 4 != 0) return false;
  n = 0;
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pads = 0;
    for (int j = 0; j < 4; ++j) {
      char c = clean[i + j];
      if (c == '=') {
        if (i + 4 != clean.size() || j < 2) return false;
        v[j] = 0;
        ++pads;
      } else {
        if (pads) return false;  // data after padding
        v[j] = B64Val(c);
        if (v[j] < 0) return false;
      }
    }
    uint32_t w = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | v[3];
    out[n++] = uint8_t(w >> 16);
    if (pads < 2) out[n++] = uint8_t(w >> 8);
    if (pads < 1) out[n++] = uint8_t(w);
  }
  return true;
}

void AppendJSONString(std::string& o, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  o += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          o += "\\\"";
          break;
        case '\\':
          o += "\\\\";
          break;
        case '\n':
          o += "\\n";
          break;
        case '\r':
          o += "\\r";
          break;
        case '\t':
          o += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          o += "\\u00";
          o += hex[c >> 4];
          o += hex[c & 15];
          break;
        default:
          if (c < 0x20) {
            o += "\\u00";
            o += hex[c >> 4];
            o += hex[c & 15];
          } else {
            o += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte UTF-8: copy valid sequences, replace invalid bytes with U+FFFD.
    int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    bool ok = len > 0 && i + len <= s.size();
    uint32_t cp = 0;
    if (ok) {
      cp = c & (0xFF >> (len + 1));
      for (int k = 1; k < len; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        cp = (cp << 6) | (cc & 0x3F);
      }
      if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                 (cp >= 0xD800 && cp <= 0xDFFF)))
        ok = false;
    }
    if (!ok) {
      o += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      o += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      o.append(s.substr(i, len));
    }
    i += len;
  }
  o += '"';
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void OpenIDData::Release() {
  *this = OpenIDData{};
}

const utils::Error& ErrInvalidOpenID() {
  static const utils::Error e("invalid openid");
  return e;
}
const utils::Error& ErrAppKeyNotExistx() {
  static const utils::Error e("appkey not exists");
  return e;
}

std::string MarshalOpenIDData(const OpenIDData& d) {
  std::string o = "{";
  bool first = true;
  auto field = [&](const char* key, std::string_view v) {
    if (v.empty()) return;
    if (!first) o += ',';
    first = false;
    o += '"';
    o += key;
    o += "\":";
    AppendJSONString(o, v);
  };
  field("traceid", d.TraceID);
  field("appid", d.AppID);
  field("channelid", d.ChannelID);
  field("method", d.Method);
  field("openid", d.OpenID);
  field("ext", d.Ext);
  field("tokenid", d.TokenID);
  if (d.Timestamp != 0) {
    if (!first) o += ',';
    o += "\"ts\":" + std::to_string(d.Timestamp);
  }
  o += '}';
  return o;
}

utils::Result<OpenIDData> UnmarshalOpenIDData(std::string_view text) {
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return utils::Error(std::string("invalid json: ") + e.what());
  }
  OpenIDData d;
  if (j.is_null()) return d;
  if (!j.is_object())
    return utils::Error(std::string("cannot unmarshal ") + j.type_name() +
                        " into an open-id record");
  struct F {
    const char* key;
    std::string OpenIDData::*s;
  };
  static const F fields[] = {{"traceid", &OpenIDData::TraceID},     {"appid", &OpenIDData::AppID},
                             {"channelid", &OpenIDData::ChannelID}, {"method", &OpenIDData::Method},
                             {"openid", &OpenIDData::OpenID},       {"ext", &OpenIDData::Ext},
                             {"tokenid", &OpenIDData::TokenID}};
  utils::Error first;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const auto& v = it.value();
    if (IEquals(it.key(), "ts")) {
      if (v.is_null()) continue;
      if (v.is_number_integer()) {
        if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) {
          if (!first) first = utils::Error("cannot unmarshal number into field ts of type int64");
          continue;
        }
        d.Timestamp = v.get<int64_t>();
      } else if (!first) {
        first = utils::Error(std::string("cannot unmarshal ") + v.type_name() +
                             " into field ts of type int64");
      }
      continue;
    }
    for (const auto& f : fields) {
      if (!IEquals(it.key(), f.key)) continue;
      if (v.is_string()) {
        d.*(f.s) = v.get<std::string>();
      } else if (!v.is_null() && !first) {
        first = utils::Error(std::string("cannot unmarshal ") + v.type_name() + " into field " +
                             f.key + " of type string");
      }
      break;
    }
  }
  if (first) return first;
  return d;
}

utils::Result<AESDataPtr> NewAESData(std::string_view key) {
  if (!CipherFor(key.size())) {
    return utils::Error("invalid key size " + std::to_string(key.size()));
  }
  auto d = std::shared_ptr<AESData>(new AESData());
  d->key_.assign(key);
  return AESDataPtr(std::move(d));
}

utils::Error AddAESKey(std::string_view appID, std::string_view channelID, std::string_view key) {
  auto d = NewAESData(key);
  if (!d) return d.error();
  auto& r = Reg();
  std::unique_lock lk(r.mu);
  r.keys[PairName(appID, channelID)] = std::move(d.value());
  return {};
}

AESDataPtr LookupAESKey(std::string_view appID, std::string_view channelID) {
  auto& r = Reg();
  std::shared_lock lk(r.mu);
  auto it = r.keys.find(PairName(appID, channelID));
  return it == r.keys.end() ? nullptr : it->second;
}

utils::Error Init(const Config& conf) {
  {
    auto& r = Reg();
    std::unique_lock lk(r.mu);
    r.conf = conf;
  }
  for (const auto& [app, chans] : conf.AppKeys) {
    for (const auto& [chan, key] : chans) {
      if (auto err = AddAESKey(app, chan, key)) {
        return utils::Error("invalid appkey, appid: " + app + ", channelid: " + chan +
                            ", error: " + err.Text());
      }
    }
  }
  return {};
}

Config GetConfig() {
  auto& r = Reg();
  std::shared_lock lk(r.mu);
  return r.conf;
}

utils::Result<std::string> EncryptOpenIDData(std::string_view traceID, std::string_view appID,
                                             std::string_view channelID, std::string_view method,
                                             std::string_view openID, std::string_view ext) {
  AESDataPtr k = LookupAESKey(appID, channelID);
  if (!k) return ErrAppKeyNotExistx();
  return EncryptOpenIDDataWithKey(*k, traceID, appID, channelID, method, openID, ext);
}

utils::Result<std::string> EncryptOpenIDDataWithKey(const AESData& key, std::string_view traceID,
                                                    std::string_view appID,
                                                    std::string_view channelID,
                                                    std::string_view method,
                                                    std::string_view openID, std::string_view ext) {
  OpenIDData d;
  d.TraceID = traceID;
  d.AppID = appID;
  d.ChannelID = channelID;
  d.Method = method;
  d.OpenID = openID;
  d.Ext = ext;
  d.Timestamp = NowMillis();
  std::string plain = MarshalOpenIDData(d);
  std::size_t pad = 16 - plain.size() % 16;
  plain.append(pad, static_cast<char>(pad));
  auto& pools = bytepool::Default();
  bytepool::Buffer buf = pools.Get(plain.size());
  if (buf.size() < plain.size()) buf.resize(plain.size());
  bool ok = Cbc(key, true, reinterpret_cast<const uint8_t*>(plain.data()),
                static_cast<int>(plain.size()), buf.data());
  std::string out = ok ? Base64Encode(buf.data(), plain.size()) : std::string();
  pools.Put(std::move(buf));
  if (!ok) return utils::Error("encrypt openid data failed");
  return out;
}

utils::Result<std::string> GenerateVirtualLoginData(std::string_view traceID,
                                                    std::string_view appID,
                                                    std::string_view channelID,
                                                    std::string_view userID) {
  return EncryptOpenIDData(traceID, appID, channelID, "virtual", "", userID);
}

utils::Result<OpenIDData> DecryptOpenIDDataWithKey(const AESData& key, std::string_view sealed) {
  auto& pools = bytepool::Default();
  bytepool::Buffer enc = pools.Get(sealed.size() / 4 * 3 + 3);
  if (enc.size() < sealed.size() / 4 * 3 + 3) enc.resize(sealed.size() / 4 * 3 + 3);
  std::size_t n = 0;
  if (!Base64Decode(sealed, enc, n) || n == 0 || n % 16 != 0) {
    pools.Put(std::move(enc));
    return ErrInvalidOpenID();
  }
  bytepool::Buffer dec = pools.Get(n);
  if (dec.size() < n) dec.resize(n);
  bool ok = Cbc(key, false, enc.data(), static_cast<int>(n), dec.data());
  std::string plain;
  if (ok) {
    std::size_t padn = dec[n - 1];
    if (padn >= n) {  // more than the text, or nothing left
      ok = false;
    } else {
      plain.assign(reinterpret_cast<const char*>(dec.data()), n - padn);
    }
  }
  pools.Put(std::move(enc));
  pools.Put(std::move(dec));
  if (!ok) return ErrInvalidOpenID();
  return UnmarshalOpenIDData(plain);
}

}  // namespace kestrixsdk
