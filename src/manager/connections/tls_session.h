#pragma once
// One connection's TLS layer, over a socket handle of its own. Its reader thread reads through
// it and its writer thread writes through it at the same time: OpenSSL takes one caller at a
// time on a connection, so each call holds the session's lock, and the waits for the socket
// happen outside it (the socket is used without blocking).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "manager/connections/tls_context.h"
#include "platform/io_error.h"
#include "platform/result.h"
#include "platform/socket.h"
#include "protocol/frame.h"

struct ssl_st;

namespace bf {

class TlsSession {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Role { Client, Server };

  // Runs the handshake over `socket`, starting with `already_read`: bytes a plain reader took
  // from the stream past the greeting. Ends at `deadline`, or when `give_up` says so (the
  // connection was closed on this side). The reason when it fails (also: not TLS 1.3, no
  // certificate from the peer).
  static Result<std::unique_ptr<TlsSession>, std::string> handshake(
      const TlsContext& context, Socket socket, Role role, Bytes already_read,
      Clock::time_point deadline, const std::function<bool()>& give_up);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Up to `size` bytes; 0 at end of stream. Times out at the deadline, when one is given.
  Result<std::size_t, IoError> read_some(std::uint8_t* data, std::size_t size,
                                         std::optional<Clock::time_point> deadline);
  // Every byte of the buffers, in order. ETIMEDOUT once no byte has moved for `stall`.
  Result<void, IoError> write_buffers(std::span<const ConstBuffer> buffers,
                                      std::chrono::milliseconds stall);
  // The certificate the peer presented (DER).
  const Bytes& peer_certificate() const { return peer_certificate_; }

  struct Transport;

 private:
  TlsSession(Socket socket, Bytes already_read);

  std::unique_ptr<Transport> transport_;
  std::mutex ssl_mutex_;  // guards ssl_ and transport_'s state: one OpenSSL call at a time
  ssl_st* ssl_ = nullptr;
  Bytes peer_certificate_;
};

}  // namespace bf
