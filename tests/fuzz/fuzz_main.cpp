// One libFuzzer program per entry point: BF_FUZZ_ENTRY names it (see CMakeLists.txt).
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return bf::fuzz::BF_FUZZ_ENTRY(data, size);
}
