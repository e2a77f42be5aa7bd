/*
 * Decides from the peer's first frame whether a connection moves into TLS, and carries the move
 * out in a fixed order. settle_transport finds the capabilities both sides list, waits until our
 * greeting is written, runs the handshake on a duplicated handle, and only then gives the same
 * session to the reader's source and to the connection. The frame reader pulls its bytes through
 * ConnectionSource before and after, so the switch happens beneath it. Once TLS is chosen, a
 * failure returns a reason and does not fall back to the clear.
 */
#include "manager/connections/transport_upgrade.h"

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "manager/connections/connection.h"
#include "manager/state/device_identity.h"
#include "platform/socket_wait.h"
#include "protocol/control_message.h"

namespace bf {

namespace {

using Clock = std::chrono::steady_clock;

// Why a connection that was to be encrypted ends.
constexpr const char* HANDSHAKE_FAILED = "加密握手失败：";
constexpr const char* HELLO_CHANGED = "加密后的问候与之前不一致";

// The emptiness test has to come first, because payload[0] is undefined on an empty span.
std::optional<nlohmann::json> hello_of(std::span<const std::uint8_t> payload) {
  if (payload.empty() || payload[0] != static_cast<std::uint8_t>(FrameKind::Control)) {
    return std::nullopt;
  }
  auto message = decode_control(payload);
  if (!message) return std::nullopt;
  auto type = message_type(*message);
  if (!type || *type != wire::HELLO) return std::nullopt;
  return std::move(*message);
}

// The members the hello inside TLS must repeat exactly.
bool same_hello(const nlohmann::json& plain, const nlohmann::json& inner) {
  for (const char* key : {wire::PEER_ID, wire::PEER_NAME, wire::CAPS}) {
    const auto a = plain.find(key);
    const auto b = inner.find(key);
    // Absent on both sides counts as equal, absent on one side as different. Past this line both
    // are present or both absent, so testing `a` alone makes both dereferences valid.
    if ((a == plain.end()) != (b == inner.end())) return false;
    if (a != plain.end() && *a != *b) return false;
  }
  return true;
}

}  // namespace

Result<std::size_t, IoError> ConnectionSource::read_some(std::uint8_t* data, std::size_t size) {
  if (tls_) return tls_->read_some(data, size, deadline_);
  if (deadline_) {
    // Rounded up: with 0.4 ms left, truncation would wait 0 ms and time out early. A deadline
    // already passed gives a negative value, which is raised to 0 below.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
    auto ready = wait_readable(socket_, std::max(left, std::chrono::milliseconds(0)));
    if (!ready) return fail(ready.error());
    if (!*ready) return fail(io_error_from_errno(ETIMEDOUT));
  }
  return bf::read_some(socket_, data, size);
}

std::vector<std::string_view> own_caps(const EngineState& engine) {
  std::vector<std::string_view> caps;
  caps.push_back(wire::CAP_MTIME);
  caps.push_back(wire::CAP_SHA256);
  caps.push_back(wire::CAP_CANCEL);
  // settle_transport dereferences tls_context without a test of its own: it relies on TLS entering
  // the shared list only when this line added it.
  if (engine.tls_context) caps.push_back(wire::CAP_TLS);
  return caps;
}

Result<std::optional<Bytes>, std::string> settle_transport(
    Connection& connection, const EngineState& engine, FrameReader& frames,
    ConnectionSource& source, std::span<const std::uint8_t> first_payload,
    const std::function<bool()>& give_up) {
  auto hello = hello_of(first_payload);
  std::vector<std::string> shared;
  if (hello) {
    const auto own = own_caps(engine);
    for (auto& cap : hello_caps(*hello)) {
      if (std::ranges::count(own, cap) > 0 && std::ranges::count(shared, cap) == 0) {
        shared.push_back(std::move(cap));
      }
    }
  }
  // Has to be worked out before the next line moves `shared` away.
  const bool both_speak_tls = std::ranges::count(shared, wire::CAP_TLS) > 0;
  connection.set_shared_caps(std::move(shared));
  if (!both_speak_tls) {
    connection.open_transport(nullptr);
    return std::optional<Bytes>();
  }

  Bytes plain_hello(first_payload.begin(), first_payload.end());
  // One deadline spans the greeting wait, the handshake and the inner hello, so the three share
  // this time.
  const auto deadline = Clock::now() + engine.peer_timeouts.handshake;
  // The peer starts TLS once it has read our hello: it must be on the wire, in the clear,
  // before a byte of TLS follows it.
  if (!connection.wait_greeting_written(deadline)) {
    return fail(std::string(HANDSHAKE_FAILED) + "timed out");
  }
  auto socket = connection.duplicate_handle();
  if (!socket) return fail(std::string(HANDSHAKE_FAILED) + socket.error().text);
  auto session = TlsSession::handshake(
      *engine.tls_context, std::move(*socket),
      connection.dialed() ? TlsSession::Role::Client : TlsSession::Role::Server,
      frames.take_unread(), deadline, give_up);
  if (!session) return fail(std::string(HANDSHAKE_FAILED) + session.error());
  std::shared_ptr<TlsSession> tls = std::move(*session);
  std::string fingerprint = fingerprint_of_certificate(tls->peer_certificate());
  if (fingerprint.empty()) return fail(std::string(HANDSHAKE_FAILED) + "unreadable certificate");
  connection.set_peer_fingerprint(std::move(fingerprint));
  // Both switches come before the next read: the source must decrypt the inner hello.
  source.use_tls(tls);
  connection.open_transport(tls);

  auto inner = frames.next(deadline);
  if (!inner) return fail(std::string(HANDSHAKE_FAILED) + inner.error().text);
  auto inner_hello = hello_of(inner->payload());
  if (!inner_hello || !same_hello(*hello, *inner_hello)) return fail(std::string(HELLO_CHANGED));
  return std::optional<Bytes>(std::move(plain_hello));
}

}  // namespace bf
