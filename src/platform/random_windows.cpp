/*
 * Fills a buffer piece by piece from the system-preferred BCrypt generator.
 */
#include "platform/random.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>

namespace bf {

void fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // The length parameter is a 32-bit ULONG, so longer spans go in 1 MiB pieces.
    auto chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 20));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data() + done, chunk,
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      std::abort();
    }
    done += chunk;
  }
}

}  // namespace bf
