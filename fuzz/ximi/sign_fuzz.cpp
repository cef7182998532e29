// Reads arbitrary bytes as a client's ximi sign (hex, then the strict RSA opening and the
// record reader), and as raw blocks for the opening alone: never a crash, a hang or a leak.
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/thirdparty/ximi/ximi.h"

namespace {

// A key made once per run; the fuzzer needs only its public half.
const std::string& PublicBody() {
  static const std::string body = [] {
    EVP_PKEY* key = EVP_RSA_gen(1024);
    OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "DER",
                                                          "SubjectPublicKeyInfo", nullptr);
    unsigned char* der = nullptr;
    size_t len = 0;
    OSSL_ENCODER_to_data(ctx, &der, &len);
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    out.resize(static_cast<size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der, static_cast<int>(len))));
    OPENSSL_free(der);
    OSSL_ENCODER_CTX_free(ctx);
    EVP_PKEY_free(key);
    return out;
  }();
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto bytes = brisend::tp::ximi::DecodeSignHex(in);
  (void)brisend::tp::ximi::OpenSign(bytes, PublicBody());
  (void)brisend::tp::ximi::OpenSign(std::span<const uint8_t>(data, size), PublicBody());
  (void)brisend::tp::ximi::OpenSign(std::span<const uint8_t>(data, size), in);
  return 0;
}
