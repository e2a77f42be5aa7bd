#include "manager/state/base32.h"

namespace bf {

std::string base32_text(std::span<const std::uint8_t> bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;  // the bits not written yet, in its low `bits` bits
  int bits = 0;
  for (std::uint8_t byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(ALPHABET[(buffer >> bits) & 0x1F]);
    }
  }
  if (bits > 0) out.push_back(ALPHABET[(buffer << (5 - bits)) & 0x1F]);
  return out;
}

}  // namespace bf
