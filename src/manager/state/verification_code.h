#pragma once
// The short code two people compare to be sure that the device they see is the one they
// mean: each side computes it from what its own TLS session saw, so a device in the middle of
// a first contact shows them different codes.
#include <string>
#include <string_view>

namespace bf {

// Six decimal digits both sides compute alike: SHA-256 over a fixed label and the two
// (fingerprint, peer id) pairs ordered by fingerprint; the same whichever side asks.
std::string verification_code(std::string_view fingerprint_a, std::string_view peer_id_a,
                              std::string_view fingerprint_b, std::string_view peer_id_b);

}  // namespace bf
