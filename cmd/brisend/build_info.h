// The build texts of the entry; empty when the build does not set them.
#pragma once

namespace brisend::entry {

extern const char* const kVersion;
extern const char* const kBuildTime;
// The compiler that built the program.
extern const char* const kToolchainVersion;

}  // namespace brisend::entry
