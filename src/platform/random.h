#pragma once
// The system's cryptographic random source. Identifiers and identity suffixes come from it;
// without it the program cannot make them safely, so a failure ends the process.
#include <cstdint>
#include <span>

namespace bf {

// Fills `out` completely or aborts the process.
void fill_random(std::span<std::uint8_t> out);

}  // namespace bf
