// Shared signing patterns of the channel verifiers.
#include "internal/pkg/chansign/chansign.h"

#include "internal/pkg/utils/crypto.h"
#include "libs/utils/digest.h"
#include "libs/utils/rsa/rsa.h"

namespace brisend::chansign {

std::string Encode(const SignParams& p) {
  std::string out;
  for (const auto& [k, v] : p) {
    if (!out.empty()) out += '&';
    out.append(k).append("=").append(v);
  }
  return out;
}

std::string HmacSha1Base64(std::string_view data, std::string_view key) {
  return ::utils::Base64Encode(::utils::HashHmacRaw(data, key));
}

std::string Md5HexHex(std::string_view s) {
  const std::string md5 = ::utils::Md5Sum(s);
  return brisend::utils::HexEncode(
      std::span(reinterpret_cast<const uint8_t*>(md5.data()), md5.size()));
}

std::string PEMBlock(std::string_view label, std::string_view body) {
  std::string out;
  out.append("-----BEGIN ").append(label).append("-----\n");
  out.append(body).append("\n");
  out.append("-----END ").append(label).append("-----");
  return out;
}

::utils::Result<std::string> RsaSha256Base64(std::string_view text, std::string_view priKeyBody,
                                             std::string_view pubKeyBody) {
  const std::string pri = PEMBlock("PRIVATE KEY", priKeyBody);
  const std::string pub = PEMBlock("PUBLIC KEY", pubKeyBody);
  auto cipher =
      ::utils::rsa::NewDefault(pri, pub, {static_cast<int>(::utils::rsa::constant::Type::PKCS8)});
  if (!cipher) return ::utils::Error("sign err: " + cipher.error().Text());
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  auto sig = (*cipher)->Sign(std::span<const uint8_t>(p, text.size()), ::utils::rsa::Hash::SHA256);
  if (!sig) return ::utils::Error("sign err: " + sig.error().Text());
  return ::utils::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(sig->data()), sig->size()));
}

std::map<std::string, std::string> Masked(const std::map<std::string, std::string>& p) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : p) out.emplace(k, "***");
  return out;
}

std::string MaskedForm(std::string_view form) {
  std::string out;
  size_t i = 0;
  while (i < form.size()) {
    size_t amp = form.find('&', i);
    if (amp == std::string_view::npos) amp = form.size();
    const std::string_view pair = form.substr(i, amp - i);
    if (!pair.empty()) {
      if (!out.empty()) out += '&';
      out.append(pair.substr(0, pair.find('='))).append("=***");
    }
    i = amp + 1;
  }
  return out;
}

}  // namespace brisend::chansign
