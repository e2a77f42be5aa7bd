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
// Inbound connections from one remote address; more are closed as soon as they are accepted.
inline constexpr std::size_t MAX_CONNECTIONS_PER_ADDRESS = 8;
// Inbound connections still waiting for their hello (see admission.h for who gives way).
inline constexpr std::size_t MAX_CONNECTIONS_WITHOUT_HELLO = 32;
// Connections at once: room for 512 greeted devices beside those still waiting for a hello, so
// the cap does not cut a large network (where every pair of devices connects) apart.
inline constexpr std::size_t MAX_CONNECTIONS = 512 + MAX_CONNECTIONS_WITHOUT_HELLO;
// A connection that has not greeted within this time is closed.
inline constexpr std::chrono::milliseconds HELLO_TIMEOUT{30000};
// A frame not complete this long after its first byte closes its connection.
inline constexpr std::chrono::milliseconds FRAME_TIMEOUT{60000};
// Longest hello peerId/peerName and offer transferId/name/groupId/mimeType, in bytes; a longer
// one ends the connection as a malformed message.
inline constexpr std::size_t MAX_PEER_TEXT_BYTES = 1024;
// Parts one live-photo group may gather; later new parts are ignored.
inline constexpr std::size_t MAX_LIVE_PHOTO_PARTS = 16;
// Files one connection may have open for receiving; a later fileStart fails its transfer.
// Fewer where the descriptor limit is low (incoming_files_per_connection).
inline constexpr std::size_t MAX_INCOMING_FILES_PER_CONNECTION = 64;

// Each connection's read buffer: one socket read fills it with several data frames, which are
// handled where they landed. Larger frames never grow it (protocol/frame_reader.h).
inline constexpr std::size_t READ_BUFFER_BYTES = 256 * 1024;

// From the peer's hello to the end of the TLS handshake and the hello inside it.
inline constexpr std::chrono::milliseconds TLS_HANDSHAKE_TIMEOUT{10000};

// The timeouts as one engine uses them; tests shorten them.
struct PeerTimeouts {
  std::chrono::milliseconds hello = HELLO_TIMEOUT;
  std::chrono::milliseconds frame = FRAME_TIMEOUT;
  std::chrono::milliseconds handshake = TLS_HANDSHAKE_TIMEOUT;
};

}  // namespace bf
