#pragma once
// TCP sockets for the engine. IPv4 only, as the wire protocol is.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/io_error.h"
#include "platform/result.h"

namespace bf {

using Ipv4Address = std::array<std::uint8_t, 4>;

// Owns one socket handle; move-only.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();

 private:
  int fd_ = -1;
};

// Stream socket bound to 0.0.0.0 on `port` (0: chosen by the system), listening with
// backlog 128. A given port may be bound again at once after a listener on it closed.
Result<Socket, IoError> listen_tcp_any_ipv4(std::uint16_t port = 0);
Result<std::uint16_t, IoError> local_port(const Socket& socket);
Result<Socket, IoError> accept_connection(const Socket& listener);
// Whether a failed accept_connection means the listener itself is gone (closed, or shut down by
// the end of its run). Anything else (no descriptors or memory left, one connection aborted)
// passes, and accepting goes on.
bool is_listener_gone(const IoError& error);
// The remote address of a connected socket.
Result<Ipv4Address, IoError> peer_address(const Socket& socket);
// Connects with a timeout (non-blocking connect + select); ETIMEDOUT when it runs out.
Result<Socket, IoError> connect_tcp(Ipv4Address address, std::uint16_t port,
                                    std::chrono::milliseconds timeout);
Result<Socket, IoError> duplicate_socket(const Socket& socket);
void set_no_delay(const Socket& socket);   // failures ignored
void shutdown_both(const Socket& socket);  // failures ignored
// Reads up to size bytes; 0 at end of stream. EINTR is retried.
Result<std::size_t, IoError> read_some(const Socket& socket, std::uint8_t* data, std::size_t size);
// Writes all bytes (never raising SIGPIPE). EINTR is retried.
Result<void, IoError> write_all(const Socket& socket, const std::uint8_t* data, std::size_t size);

// One attempt that never waits, for code that waits on readiness itself (the TLS layer):
// the bytes moved, 0 from receive_now at end of stream (also once the connection was shut down
// on this side); is_would_block(error) when nothing could move now. Never raises SIGPIPE.
Result<std::size_t, IoError> receive_now(const Socket& socket, std::uint8_t* data,
                                         std::size_t size);
Result<std::size_t, IoError> send_now(const Socket& socket, const std::uint8_t* data,
                                      std::size_t size);
bool is_would_block(const IoError& error);

// How a peer connection notices a peer that vanished (power cut, cable pulled, Wi-Fi gone)
// while nothing, or only unacknowledged data, is in flight.
inline constexpr std::chrono::seconds KEEPALIVE_IDLE{30};
inline constexpr std::chrono::seconds KEEPALIVE_INTERVAL{10};
inline constexpr int KEEPALIVE_PROBES = 3;
inline constexpr std::chrono::seconds UNACKNOWLEDGED_DATA_LIMIT{60};
// TCP keepalive with the values above and the limit on unacknowledged data; every peer
// connection gets these, inbound and outbound. Failures ignored.
void set_peer_keepalive(const Socket& socket);

// A blocked send returns after at most `slice`, so a writer can watch for a stalled peer.
// Nothing to do on Windows, where sockets never block and writes wait on readiness instead.
void set_send_timeout(const Socket& socket, std::chrono::milliseconds slice);

struct ConstBuffer {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};
// Writes the buffers in order, gathered into as few system calls as the socket allows (never
// raising SIGPIPE; EINTR retried). Fails with ETIMEDOUT once no byte has moved for `stall`;
// the socket's send timeout (set_send_timeout) bounds how late that is noticed (Windows: the
// wait for room, in slices of 100 ms).
Result<void, IoError> write_buffers(const Socket& socket, std::span<const ConstBuffer> buffers,
                                    std::chrono::milliseconds stall);

}  // namespace bf
