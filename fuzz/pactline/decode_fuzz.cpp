// Binary input to the message reader.
#include "fuzz/pactline/decode_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzpact::Drive(data, size, pactline::WBDT_NONE);
  return 0;
}
