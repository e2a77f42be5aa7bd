#pragma once
// How much a peer can make this side hold. Everything that arrives from the network is
// bounded by one of these, so no peer (or crowd of peers) can grow memory, threads or open
// files without end.
#include <chrono>
#include <cstddef>

namespace bf {

// Received texts kept for the panel; the oldest go first.
inline constexpr std::size_t MAX_RECEIVED_TEXTS = 200;
// Offers one connection may have waiting for this user's answer; later ones are ignored.
inline constexpr std::size_t MAX_PENDING_OFFERS_PER_CONNECTION = 1000;
// Connections at once; an inbound connection beyond them is closed as soon as it is accepted.
inline constexpr std::size_t MAX_CONNECTIONS = 64;
// A connection that has not greeted within this time is closed.
inline constexpr std::chrono::milliseconds HELLO_TIMEOUT{30000};
// A frame whose bytes stop arriving for this long closes its connection.
inline constexpr std::chrono::milliseconds FRAME_STALL_TIMEOUT{60000};
// Longest hello peerId/peerName and offer transferId/name/groupId/mimeType, in bytes; a longer
// one ends the connection as a malformed message.
inline constexpr std::size_t MAX_PEER_TEXT_BYTES = 1024;
// Parts one live-photo group may gather; later new parts are ignored.
inline constexpr std::size_t MAX_LIVE_PHOTO_PARTS = 16;
// Files one connection may have open for receiving; a later fileStart fails its transfer.
inline constexpr std::size_t MAX_INCOMING_FILES_PER_CONNECTION = 64;

// Each connection's read buffer: one socket read fills it with several data frames, which are
// handled where they landed. It grows past this only for a larger frame, and only as the frame's
// bytes arrive; it shrinks back after that frame.
inline constexpr std::size_t READ_BUFFER_BYTES = 256 * 1024;

// The two timeouts as one engine uses them; tests shorten them.
struct PeerTimeouts {
  std::chrono::milliseconds hello = HELLO_TIMEOUT;
  std::chrono::milliseconds frame_stall = FRAME_STALL_TIMEOUT;
};

}  // namespace bf
