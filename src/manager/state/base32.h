#pragma once
// The text form of fingerprints: base32 as RFC 4648 defines it (alphabet A–Z and 2–7), without
// padding, so a fingerprint is only letters and digits people can read out and compare.
#include <cstdint>
#include <span>
#include <string>

namespace bf {

// Every 5 bits, most significant first; a last group of fewer bits is filled up with zero bits.
std::string base32_text(std::span<const std::uint8_t> bytes);

}  // namespace bf
