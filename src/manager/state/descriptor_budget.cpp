#include "manager/state/descriptor_budget.h"

#include <algorithm>

#include "manager/state/limits.h"

namespace bf {

std::size_t incoming_files_per_connection(std::optional<std::uint64_t> open_file_limit,
                                          std::size_t connections) {
  if (!open_file_limit || connections == 0) return MAX_INCOMING_FILES_PER_CONNECTION;
  const std::uint64_t usable =
      *open_file_limit > RESERVED_DESCRIPTORS ? *open_file_limit - RESERVED_DESCRIPTORS : 0;
  const std::uint64_t each = usable / connections;
  // Below one file a connection could receive nothing at all; a limit that low runs out with
  // the connections alone, and accepting waits for descriptors to come free then.
  if (each <= DESCRIPTORS_PER_CONNECTION) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(each - DESCRIPTORS_PER_CONNECTION,
                                                          MAX_INCOMING_FILES_PER_CONNECTION));
}

}  // namespace bf
