#pragma once
// The per-process limit on open descriptors (sockets and files alike on Linux).
#include <cstdint>
#include <optional>

namespace bf {

// Raises the soft limit to the hard limit, and gives the limit in force afterwards; nullopt
// where the system sets no such limit worth counting against (Windows, or an unlimited one).
// A peer-facing program that stayed at the usual soft limit of 1,024 could run out with a few
// dozen connections receiving many files at once.
std::optional<std::uint64_t> raise_open_file_limit();

}  // namespace bf
