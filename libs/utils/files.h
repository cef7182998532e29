// Files beside the executable, and the host's first hardware address.
//
// The executable's folder comes from the process's first argument as a command search finds
// it: a name holding "/" is used as it is (when it names an executable file), any other name
// is looked up along PATH (an empty entry is the working directory); when the search fails
// the folder is the working directory. Links are not followed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/utils/error.h"

namespace utils {

// Lexical path cleaning: repeated separators, "." and ".." folded; "" becomes ".".
std::string CleanPath(std::string_view p);

// Folder of the executable named argv0, searched along pathEnv; nullopt when not found.
std::optional<std::string> FindExecutableFolder(std::string_view argv0, std::string_view pathEnv);

// The process's first argument (from /proc/self/cmdline unless set with SetArgv0).
std::optional<std::string> Argv0();
// Overrides the first argument (main may call it with argv[0]; tests use it).
void SetArgv0(std::optional<std::string> argv0);

// A name longer than two bytes that begins with "/" or has ":" as its second byte is
// returned unchanged; any other is joined to the executable's folder and cleaned.
std::string GetFilePathBaseExe(std::string_view name);
// The path of a configuration file: absolute names (three bytes or more) unchanged, any
// other name "./name" beside the executable.
std::string GetConfPath(std::string_view name);
// Writes "path: <path>" to standard output and gives the whole file; "" when it cannot be
// read.
std::string ReadTextFile(std::string_view path);
std::string ReadConfFile(std::string_view name);

// Hardware address of the first network interface the system lists (may be empty, e.g.
// loopback). No interfaces: empty, no error.
Result<std::vector<uint8_t>> GetLocalMacAddr();

}  // namespace utils
