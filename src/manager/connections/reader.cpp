#include "manager/connections/reader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "manager/connections/connection.h"
#include "manager/connections/transport_upgrade.h"
#include "manager/state/limits.h"
#include "manager/state/spawn.h"
#include "protocol/frame.h"
#include "protocol/frame_reader.h"

namespace bf {

namespace {

// Why a connection ends when its reader met an unexpected internal error.
constexpr const char* INTERNAL_ERROR = "内部错误";

using Clock = std::chrono::steady_clock;

ReaderEnd run_reader(const std::shared_ptr<Connection>& connection,
                     const std::shared_ptr<EngineState>& engine, std::uint32_t generation,
                     FrameHandler& handler) {
  auto handle = connection->duplicate_handle();
  if (!handle) {
    // Out of descriptors, typically: the connection must still end, or its place in the table
    // would be held by a connection nobody reads.
    if (!run_is_current(*engine, generation)) return {};
    return {true, handle.error().text};
  }
  ConnectionSource source(*handle);
  const PeerTimeouts timeouts = engine->peer_timeouts;
  const auto hello_deadline = Clock::now() + timeouts.hello;
  const std::function<bool()> give_up = [&] {
    return connection->is_closed() || !run_is_current(*engine, generation);
  };
  FrameReader frames(source, READ_BUFFER_BYTES, engine->control_frame_budget, timeouts.frame,
                     give_up);
  bool transport_settled = false;
  for (;;) {
    if (!run_is_current(*engine, generation)) return {};
    // Until the peer has greeted, everything it sends must come within the hello time; after
    // that it may stay quiet between frames as long as it likes, but each frame has its time.
    const bool greeted = !connection->learned_peer_id().empty();
    auto frame = frames.next(greeted ? std::nullopt : std::optional(hello_deadline));
    const bool read_failed = !frame && frame.error().kind == FrameErrorKind::Io;
    if (read_failed && connection->is_closed()) {
      // The writer gave up on the peer (it stopped taking bytes, or a write failed): a lost
      // connection like any other, with that reason. Otherwise it was closed on this side
      // (the run stopped, displaced by a newer hello, disconnected, a send that could not go
      // on).
      std::string failure = connection->write_failure();
      if (failure.empty() || !run_is_current(*engine, generation)) return {};
      return {true, std::move(failure)};
    }
    if (!frame) return {true, frame.error().text};
    std::span<const std::uint8_t> payload = frame->payload();
    std::optional<Bytes> plain_hello;
    if (!transport_settled) {
      transport_settled = true;
      auto settled = settle_transport(*connection, *engine, frames, source, payload, give_up);
      if (!settled) {
        connection->close();
        if (!run_is_current(*engine, generation)) return {};
        return {true, std::move(settled.error())};
      }
      plain_hello = std::move(*settled);
      if (plain_hello) payload = *plain_hello;
    }
    std::optional<std::string> outcome = handler.on_frame(payload);
    if (outcome) {
      connection->close();
      return {true, std::move(*outcome)};
    }
  }
}

}  // namespace

void start_reader(std::shared_ptr<Connection> connection, std::shared_ptr<EngineState> engine,
                  std::uint32_t generation) {
  const FrameHandlerMaker make = engine->make_frame_handler.load();
  if (!make) {
    connection->close();
    return;
  }
  spawn_detached(
      [connection = std::move(connection), engine = std::move(engine), generation, make] {
        std::unique_ptr<FrameHandler> handler = make(engine, connection, generation);
        ReaderEnd end{true, INTERNAL_ERROR};
        run_guarded([&] { end = run_reader(connection, engine, generation, *handler); });
        // Nobody reads this connection any more: its sender thread must not wait on it either.
        connection->close();
        run_guarded([&] { handler->on_end(end); });
      });
}

}  // namespace bf
