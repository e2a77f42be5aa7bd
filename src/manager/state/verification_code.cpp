#include "manager/state/verification_code.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <utility>

namespace bf {

namespace {

// Names what the digest is for, so it never equals a digest made of the same texts elsewhere.
constexpr std::string_view LABEL = "Brackenfly verification code 1";
constexpr std::uint64_t CODES = 1'000'000;

// Each text behind its length (4 bytes, big-endian): no bytes can move from one text to the
// next without changing the input.
void append_field(std::string& out, std::string_view field) {
  const auto size = static_cast<std::uint32_t>(field.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(size >> shift));
  out.append(field);
}

}  // namespace

std::string verification_code(std::string_view fingerprint_a, std::string_view peer_id_a,
                              std::string_view fingerprint_b, std::string_view peer_id_b) {
  std::pair first(fingerprint_a, peer_id_a);
  std::pair second(fingerprint_b, peer_id_b);
  // By fingerprint, and by peer id for two installations that share a key (a copied folder).
  if (second < first) std::swap(first, second);
  std::string input;
  append_field(input, LABEL);
  append_field(input, first.first);
  append_field(input, first.second);
  append_field(input, second.first);
  append_field(input, second.second);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  // Fails only for want of memory, which ends the program anyway.
  if (EVP_Digest(input.data(), input.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  // 64 bits reduced to a million codes: the first 2^64 mod 10^6 codes are more likely by one
  // part in about 10^13.
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | digest[i];
  value %= CODES;

  std::string code(6, '0');
  for (std::size_t i = code.size(); i-- > 0; value /= 10)
    code[i] = static_cast<char>('0' + value % 10);
  return code;
}

}  // namespace bf
