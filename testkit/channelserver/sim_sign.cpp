// The simulators' own signing pieces, on OpenSSL directly.
#include "testkit/channelserver/sim_sign.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace testkit::sim {
namespace {

bool Skipped(std::string_view k, std::initializer_list<std::string_view> skip) {
  return std::find(skip.begin(), skip.end(), k) != skip.end();
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

std::string Hmac(const EVP_MD* md, std::string_view data, std::string_view key) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

std::map<std::string, std::string> Flat(const Values& v) {
  std::map<std::string, std::string> m;
  for (const auto& [k, vals] : v) m[k] = vals.empty() ? "" : vals.front();
  return m;
}

std::string CanonicalEscaped(const std::map<std::string, std::string>& m,
                             std::initializer_list<std::string_view> skip) {
  std::string out;
  for (const auto& [k, v] : m) {
    if (v.empty() || Skipped(k, skip)) continue;
    std::string plus = v;
    std::replace(plus.begin(), plus.end(), ' ', '+');
    if (!out.empty()) out += '&';
    out += k + "=" + PercentEncode(plus, false);
  }
  return out;
}

std::string CanonicalRaw(const std::map<std::string, std::string>& m,
                         std::initializer_list<std::string_view> skip) {
  std::string out;
  for (const auto& [k, v] : m) {
    if (Skipped(k, skip)) continue;
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

std::string HmacSha1Hex(std::string_view data, std::string_view key) {
  const std::string raw = Hmac(EVP_sha1(), data, key);
  return Hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string HmacSha256Hex(std::string_view data, std::string_view key) {
  const std::string raw = Hmac(EVP_sha256(), data, key);
  return Hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

bool RsaSha256Verify(std::string_view pubKeyBody, std::string_view text, std::string_view sigB64) {
  // Re-wrap the body at 64 columns, as a PEM writer would.
  std::string pem = "-----BEGIN PUBLIC KEY-----\n";
  for (size_t i = 0; i < pubKeyBody.size(); i += 64)
    pem += std::string(pubKeyBody.substr(i, 64)) + "\n";
  pem += "-----END PUBLIC KEY-----\n";
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return false;
  std::vector<unsigned char> sig(sigB64.size());
  const int n = EVP_DecodeBlock(sig.data(), reinterpret_cast<const unsigned char*>(sigB64.data()),
                                static_cast<int>(sigB64.size()));
  if (n < 0) return false;
  size_t len = static_cast<size_t>(n);
  if (sigB64.size() >= 1 && sigB64.back() == '=') --len;
  if (sigB64.size() >= 2 && sigB64[sigB64.size() - 2] == '=') --len;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), len,
                          reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
}

}  // namespace testkit::sim
