// Dictionary and pattern checks.
#include "internal/pkg/utils/check.h"

#include <re2/re2.h>

#include "libs/badwords/badwords.h"

namespace brisend::utils {

// Every branch is anchored at both ends, so a number inside other text is not taken, and
// the digit classes hold no stray comma.
const char kPhonePattern[] =
    R"(^(?:((\d3)|(\d{3}\-))?13[0-9]\d{8}|14[5-9]\d{8}|15[0-35-9]\d{8}|16[6]\d{8}|17[2-8]\d{8}|18[0-9]\d{8}|19[0-35-9]\d{8})$)";

std::pair<bool, std::string> ValidateBadWord(std::string_view txt) {
  auto f = badwords::Filter();
  if (!f) return {true, {}};
  auto word = f->FindIn(badwords::WordFilter::RemoveNoise(txt));
  if (!word) return {true, {}};
  return {false, std::move(*word)};
}

std::string ReplaceBadWord(std::string_view txt) {
  auto f = badwords::Filter();
  if (!f) return std::string(txt);
  return f->Replace(txt);
}

bool CheckString(std::string_view data, std::string_view pat) {
  RE2::Options opt;
  opt.set_log_errors(false);
  RE2 re(re2::StringPiece(pat.data(), pat.size()), opt);
  if (!re.ok()) return false;
  return RE2::PartialMatch(re2::StringPiece(data.data(), data.size()), re);
}

bool CheckPhone(std::string_view phone) {
  return CheckString(phone, kPhonePattern);
}

}  // namespace brisend::utils
