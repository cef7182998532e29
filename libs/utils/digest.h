// Hex digests, keyed digests and lenient decoders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/utils/error.h"

namespace utils {

// MD5 of the bytes as 32 lower-case hex digits.
std::string Md5Sum(std::string_view s);
// HMAC-SHA1 of data under key as 40 lower-case hex digits.
std::string HashHmac(std::string_view data, std::string_view key);
// The same digest as its 20 raw bytes.
std::string HashHmacRaw(std::string_view data, std::string_view key);
// Standard base64 with "=" fill.
std::string Base64Encode(std::string_view bytes);
// Lenient standard base64: missing padding restored, CR/LF skipped; decoding stops at the
// first fault and gives the bytes of the groups before it. Never fails.
std::vector<uint8_t> Base64Decode(std::string_view s);
// Query unescaping ("+" is a space, %XX a byte); the empty text when any "%" is not
// followed by two hex digits.
std::string UrlDecode(std::string_view s);
// Query unescaping with its error: `invalid URL escape "%zz"`.
std::string QueryUnescape(std::string_view s, Error& err);
// Query-component escaping: A-Z a-z 0-9 - _ . ~ kept, every other byte %XX (upper case).
std::string PathEscapeComponent(std::string_view s);

}  // namespace utils
