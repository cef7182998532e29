// Where the configuration files are read from: names that are not absolute lie beside the
// executable (found by a command search for the name the process was started under, else the
// working directory). A file that cannot be read gives empty text.
#pragma once

#include <string>
#include <string_view>

namespace brisend::configs {

// Prints "path: <path>" on standard output and returns the file's text ("" when unreadable).
std::string ReadConfText(std::string_view name);

}  // namespace brisend::configs
