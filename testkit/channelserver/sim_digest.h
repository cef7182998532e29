// Digests and encodings the channel simulators compute for themselves, with OpenSSL, apart
// from the production signers they check.
#pragma once

#include <string>

namespace testkit::sim {

// MD5 as 32 hex digits, lower or upper case.
std::string Md5Hex(const std::string& s, bool upper = false);
// Standard base64 with padding.
std::string Base64(const std::string& raw);
// HMAC-SHA1 of data under key, base64.
std::string HmacSha1Base64(const std::string& data, const std::string& key);
// Percent-encoding: ASCII letters, digits and "-_.~" stay; a space is "+" when spacePlus,
// else "%20"; every other byte "%XX" in upper case.
std::string PercentEncode(const std::string& s, bool spacePlus);

}  // namespace testkit::sim
