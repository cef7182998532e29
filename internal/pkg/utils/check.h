// Text checks: the word dictionary and regular-expression tests. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace brisend::utils {

// (true, "") when txt holds no dictionary word once the noise characters are removed,
// else (false, the first word found). Without a loaded dictionary every text is clean.
std::pair<bool, std::string> ValidateBadWord(std::string_view txt);
// txt with every code point of each dictionary word replaced by "*" (noise kept).
std::string ReplaceBadWord(std::string_view txt);

// True when the pattern matches somewhere in data; a pattern that does not compile matches
// nothing.
bool CheckString(std::string_view data, std::string_view pat);
// A mainland mobile number.
bool CheckPhone(std::string_view phone);

// The phone pattern, each branch anchored at both ends.
extern const char kPhonePattern[];

}  // namespace brisend::utils
