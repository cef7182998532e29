// The library's own plain logger: one line per call on standard error, prefixed with the
// local date and time ("2006/01/02 15:04:05 "). Any thread; each line is one write.
#pragma once

#include <string_view>

namespace pactline {

void PlainLog(std::string_view line);

}  // namespace pactline
