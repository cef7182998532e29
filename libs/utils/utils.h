// The utility library: digests and decoders, conversions, the signing string, query parsing,
// pattern checks, random texts and identifiers, the host's hardware address, and files
// beside the executable. Every operation may be called from any thread; none keeps state.
#pragma once

#include "libs/utils/digest.h"
#include "libs/utils/error.h"
#include "libs/utils/files.h"
#include "libs/utils/gofmt.h"
#include "libs/utils/strings.h"
#include "libs/utils/uuid.h"
