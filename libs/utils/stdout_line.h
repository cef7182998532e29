// One whole line to standard output, in order with the process logger's own lines.
#pragma once

#include <string_view>

namespace utils {

// Writes one whole line (with its line feed) to standard output. While the process logger
// writes standard output through its queue, the line joins that queue, so plain lines and
// log lines come out in the order they were written. Any thread.
void StdoutLine(std::string_view line);

// Writes all of text to standard output directly (no hook), retrying short writes.
void WriteStdout(std::string_view text);

// Installed by the process logger: queues a line and returns true, or returns false when it
// does not take it (the line is then written directly).
using StdoutLineHook = bool (*)(std::string_view line);
void SetStdoutLineHook(StdoutLineHook hook);

}  // namespace utils
