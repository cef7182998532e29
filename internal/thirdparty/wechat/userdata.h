// Opening the player data that Tencent mini-games hand to the client sealed with the
// session key (AES-CBC), shared by the WeChat and QQ verifiers.
#pragma once

#include <string>
#include <string_view>

#include "libs/utils/error.h"

namespace brisend::tp::wechat {

// Strict standard base64 with padding; nothing when the text is not such base64.
bool DecodeBase64Strict(std::string_view in, std::string& out);

// Turns every blank back into "+" (clients send base64 unescaped in a query, so "+" arrives
// as a space).
std::string RestorePlus(std::string_view s);

// Deciphers data (base64) with AES-CBC under key (base64; its length picks AES-128/192/256)
// and iv (base64). The padding is kept: the plaintext has the ciphertext's length.
// A key of a wrong size fails with the cipher's error; a ciphertext that is not whole 16-byte
// blocks, or an iv that is not 16 bytes, is logged as a fault and gives an empty plaintext.
::utils::Result<std::string> OpenUserData(std::string_view data, std::string_view key,
                                        std::string_view iv);

// The first JSON object of a plaintext (bytes after it, such as the padding, are dropped);
// the text unchanged when it holds no complete object.
std::string_view FirstJSONObject(std::string_view text);

}  // namespace brisend::tp::wechat
