// The kestrix account service's side of a sealed open-ID record, written independently of
// the server's open-ID library: AES-CBC under the application key (AES-128/192/256 by key
// length) with the key's first 16 bytes as IV, PKCS#7 padding, standard base64.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace testkit::sim {

struct KestrixRecord {
  std::string traceid, appid, channelid, method, openid, ext, tokenid;
  int64_t ts = 0;
  // The JSON object with the keys the service writes (empty texts left out).
  std::string JSON() const;
};

// Seals plaintext bytes as the service does; pad = false leaves the padding off (then the
// plaintext must already be whole blocks).
std::string KestrixSeal(std::string_view key, std::string_view plaintext, bool pad = true);
inline std::string KestrixSeal(std::string_view key, const KestrixRecord& r) {
  return KestrixSeal(key, r.JSON());
}

std::string Base64Encode(std::string_view bytes);

}  // namespace testkit::sim
