// Signing strings, digests and key formats that several channels' requests use. Each
// pattern lives here once; a verifier names the pattern its channel speaks.
//
//   pattern                               used by
//   MapToRawStr (libs/utils)              huawei signed player, xiaomi, miweb, meizu
//   Encode: k=v sorted, values raw        chigua, douyin, jl
//   HmacSha1Base64                        douyin
//   HmacSha256Hex (frame), hex           jd
//   Md5HexHex                             chigua
//   RsaSha256Base64 over bare key bodies  huawei signed player
//
// Pure and stateless; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "libs/utils/error.h"

namespace brisend::chansign {

// Name/value pairs to be signed; std::map keeps the names in byte order.
using SignParams = std::map<std::string, std::string>;

// "name=value" pairs in byte order of the names, values as they are, joined by "&"; an empty
// table gives the empty text.
std::string Encode(const SignParams& p);

// Standard base64 (with "=" fill) of HMAC-SHA1 of data under key: 28 characters.
std::string HmacSha1Base64(std::string_view data, std::string_view key);

// Lower-case hex of the 32-character lower-case hex MD5 text of s: 64 hex digits.
std::string Md5HexHex(std::string_view s);

// A PEM block around a bare base64 key body: "-----BEGIN label-----\n" body "\n-----END
// label-----". The body is used as configured (no re-wrapping, no label check).
std::string PEMBlock(std::string_view label, std::string_view body);

// RSA PKCS#1 v1.5 signature over the SHA-256 digest of text, in standard base64. The keys
// are bare base64 bodies: a PKCS#8 private key and a PKIX public key (which must parse as
// RSA too, though only the private key signs). A key that does not parse fails with
// "sign err: " and the key reader's text.
::utils::Result<std::string> RsaSha256Base64(std::string_view text, std::string_view priKeyBody,
                                             std::string_view pubKeyBody);

// A request's parameters as error texts and log lines may show them: every value masked
// ("***"), since the values are the player's parameters, credentials and signatures. Masked
// takes a table, MaskedForm a form or query text ("a=1&b=2" -> "a=***&b=***").
std::map<std::string, std::string> Masked(const std::map<std::string, std::string>& p);
std::string MaskedForm(std::string_view form);

}  // namespace brisend::chansign
