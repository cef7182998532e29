// Build texts, set through compile definitions of this one file only.
#include "cmd/brisend/build_info.h"

#ifndef BRISEND_BUILD_VERSION
#define BRISEND_BUILD_VERSION ""
#endif
#ifndef BRISEND_BUILD_TIME
#define BRISEND_BUILD_TIME ""
#endif

namespace brisend::entry {

const char* const kVersion = BRISEND_BUILD_VERSION;
const char* const kBuildTime = BRISEND_BUILD_TIME;
const char* const kToolchainVersion = __VERSION__;

}  // namespace brisend::entry
