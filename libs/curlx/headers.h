// Response head fields as the libcurl users keep them: the lines libcurl's header callback
// hands over, gathered into (name, value) pairs, and looked up without regard to case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace curlx {

using Fields = std::vector<std::pair<std::string, std::string>>;

// ASCII comparison without regard to case.
bool IEquals(std::string_view a, std::string_view b);

// The value of the first field named name; "" when there is none.
std::string FieldValue(const Fields& fields, std::string_view name);

// Takes one raw head line. A status line starts a new response (after a redirect or a
// 100 Continue): the fields are cleared and its text after the version is returned
// ("404 Not Found"; "" when it has none). A field line is added with its value trimmed.
std::optional<std::string> AddHeaderLine(Fields& fields, std::string_view raw);

}  // namespace curlx
