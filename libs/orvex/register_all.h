// Registers the framework's codec ("proto"), protocol ("tcp") and transporter ("socket"),
// in that fixed order; call once at process start, before any client is made.
#pragma once

#include "libs/utils/error.h"

namespace orvex {
utils::Error RegisterAll();
}  // namespace orvex
