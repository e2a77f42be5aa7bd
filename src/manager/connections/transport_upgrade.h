#pragma once
// A connection starts in the clear with the two hellos. When both list TLS among their
// capabilities, it goes on inside TLS 1.3 on the same socket: the dialing side is the client,
// both present their certificates, and both send their hello again inside, which must equal
// the plain one. Otherwise it goes on in the clear, exactly as before.
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "manager/connections/tls_session.h"
#include "manager/state/engine_state.h"
#include "protocol/frame_reader.h"

namespace bf {

class Connection;

// The reader's byte source: the socket, then the TLS session once there is one. A read waits
// at most until the deadline, when one is set; running out is a timed-out read.
class ConnectionSource : public TimedByteSource {
 public:
  explicit ConnectionSource(const Socket& socket) : socket_(socket) {}
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    deadline_ = deadline;
  }
  Result<std::size_t, IoError> read_some(std::uint8_t* data, std::size_t size) override;
  void use_tls(std::shared_ptr<TlsSession> tls) { tls_ = std::move(tls); }

 private:
  const Socket& socket_;
  std::shared_ptr<TlsSession> tls_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// The capabilities this engine lists in its hello.
std::vector<std::string_view> own_caps(const EngineState& engine);

// Settles the connection's transport from the peer's first frame (a hello, or anything else,
// which leaves it in the clear) and opens the connection's writer. For TLS: runs the handshake
// and reads the hello inside, then returns the plain hello's payload, copied (the reader's
// buffer is reused by then). Nothing to return when the connection stays in the clear. The
// error is the reason the connection ends.
Result<std::optional<Bytes>, std::string> settle_transport(
    Connection& connection, const EngineState& engine, FrameReader& frames,
    ConnectionSource& source, std::span<const std::uint8_t> first_payload,
    const std::function<bool()>& give_up);

}  // namespace bf
