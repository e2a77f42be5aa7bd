/*
 * Ends the process on a failed property, so callers never continue past it.
 */
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_targets.h"

namespace bf::fuzz {

void property_failed(const char* what) {
  std::fprintf(stderr, "fuzz property failed: %s\n", what);
  std::abort();
}

}  // namespace bf::fuzz
