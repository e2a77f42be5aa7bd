#pragma once
// How many files a connection may hold open for receiving, so that a full table of
// connections, each at its limit, still leaves descriptors for accepting, the history and the
// program itself.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace bf {

// Descriptors each connection holds for itself: its socket, the handle that closes it, and
// its reader's handle.
inline constexpr std::size_t DESCRIPTORS_PER_CONNECTION = 3;
// Descriptors kept for everything else: listener, mDNS sockets and wake-ups, the history and
// settings files, the panel's window system and libraries.
inline constexpr std::size_t RESERVED_DESCRIPTORS = 128;

// MAX_INCOMING_FILES_PER_CONNECTION, or fewer (at least one) where the table of
// `connections` at that many would pass `open_file_limit`; nullopt: no such limit.
std::size_t incoming_files_per_connection(std::optional<std::uint64_t> open_file_limit,
                                          std::size_t connections);

}  // namespace bf
