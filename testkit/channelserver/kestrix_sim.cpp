#include "testkit/channelserver/kestrix_sim.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

namespace testkit::sim {

std::string KestrixRecord::JSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  put("traceid", traceid);
  put("appid", appid);
  put("channelid", channelid);
  put("method", method);
  put("openid", openid);
  put("ext", ext);
  put("tokenid", tokenid);
  if (ts != 0) j["ts"] = ts;
  return j.dump();
}

std::string Base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string KestrixSeal(std::string_view key, std::string_view plaintext, bool pad) {
  const EVP_CIPHER* c = key.size() == 16   ? EVP_aes_128_cbc()
                        : key.size() == 24 ? EVP_aes_192_cbc()
                        : key.size() == 32 ? EVP_aes_256_cbc()
                                           : nullptr;
  if (!c) throw std::invalid_argument("kestrix key must be 16, 24 or 32 bytes");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<unsigned char> out(plaintext.size() + 32);
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(ctx, c, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(key.data()));
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  bool ok = EVP_EncryptUpdate(ctx, out.data(), &n1,
                              reinterpret_cast<const unsigned char*>(plaintext.data()),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("kestrix seal failed");
  return Base64Encode(
      std::string_view(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n1 + n2)));
}

}  // namespace testkit::sim
