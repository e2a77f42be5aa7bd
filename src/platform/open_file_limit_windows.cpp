#include "platform/open_file_limit.h"

namespace bf {

// Sockets and files are kernel handles here, limited only by memory; there is no soft limit to
// raise. (Files being received also take a C runtime descriptor each, of which the runtime has
// at least 2,048: more than a full table of connections asks for in practice.)
std::optional<std::uint64_t> raise_open_file_limit() {
  return std::nullopt;
}

}  // namespace bf
