#include "manager/reader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "manager/connection.h"
#include "manager/connection_end.h"
#include "manager/connection_owner.h"
#include "manager/limits.h"
#include "manager/offers.h"
#include "manager/peer_list.h"
#include "manager/receive.h"
#include "manager/send.h"
#include "manager/spawn.h"
#include "manager/text_rules.h"
#include "platform/socket_wait.h"
#include "protocol/control_message.h"
#include "protocol/frame.h"

namespace bf {

namespace {

constexpr const char* UNKNOWN_KIND = "未知帧类型";
// Why a connection ends when its reader met an unexpected internal error.
constexpr const char* INTERNAL_ERROR = "内部错误";

using Clock = std::chrono::steady_clock;

// The reader's socket. A read waits at most until the deadline, when one is set, and at most
// the stall limit for each piece, when one is set; running out is a timed-out read.
class SocketSource : public ByteSource {
 public:
  explicit SocketSource(const Socket& socket) : socket_(socket) {}
  void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  void set_stall_limit(std::optional<std::chrono::milliseconds> limit) { stall_limit_ = limit; }

  Result<std::size_t, IoError> read_some(std::uint8_t* data, std::size_t size) override {
    std::optional<std::chrono::milliseconds> wait = stall_limit_;
    if (deadline_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
      left = std::max(left, std::chrono::milliseconds(0));
      wait = wait ? std::min(*wait, left) : left;
    }
    if (wait) {
      auto ready = wait_readable(socket_, *wait);
      if (!ready) return fail(ready.error());
      if (!*ready) return fail(io_error_from_errno(ETIMEDOUT));
    }
    return bf::read_some(socket_, data, size);
  }

 private:
  const Socket& socket_;
  std::optional<Clock::time_point> deadline_;
  std::optional<std::chrono::milliseconds> stall_limit_;
};

// What handling one frame asks of the reader: nothing, or to end the connection with a reason.
using FrameOutcome = std::optional<std::string>;

FrameOutcome on_hello(EngineState& engine, Connection& connection, const nlohmann::json& message) {
  if (is_member_longer_than(message, wire::PEER_ID, MAX_PEER_TEXT_BYTES) ||
      is_member_longer_than(message, wire::PEER_NAME, MAX_PEER_TEXT_BYTES)) {
    return frame_error(FrameErrorKind::MessageFormat).text;
  }
  std::string peer_id = text_member(message, wire::PEER_ID).value_or(connection.key());
  std::string peer_name = text_member(message, wire::PEER_NAME).value_or("附近设备");

  // A peer that connects again, or two sides that connected to each other, end up with one
  // connection. A connection that loses ends quietly at its reader's next read.
  if (!settle_duplicate_connections(engine, connection, peer_id)) return std::nullopt;
  connection.set_learned_peer_id(peer_id);
  connection.set_display_name(peer_name);

  // An outbound connection keeps the id under which discovery listed the peer.
  bool listed_under_key = false;
  {
    std::scoped_lock lock(engine.peers_mutex);
    listed_under_key = std::any_of(engine.peers.begin(), engine.peers.end(),
                                   [&](const Peer& p) { return p.id == connection.key(); });
  }
  std::string peer_key = listed_under_key ? connection.key() : peer_id;
  connection.set_peer_key(peer_key);
  if (peer_key != peer_id) {
    std::scoped_lock lock(engine.peers_mutex);
    std::erase_if(engine.peers, [&](const Peer& p) { return p.id == peer_id; });
  }
  upsert_peer(engine, peer_key, peer_name, PeerStatus::Connected);
  return std::nullopt;
}

void on_text(EngineState& engine, Connection& connection, const nlohmann::json& message) {
  auto message_id = text_member(message, wire::MESSAGE_ID);
  if (!message_id) return;
  std::string text = string_member(message, wire::TEXT).value_or("");
  if (!is_sendable_text(text)) return;
  {
    std::scoped_lock lock(engine.received_texts_mutex);
    auto& texts = engine.received_texts;
    if (texts.size() >= MAX_RECEIVED_TEXTS) {
      texts.erase(texts.begin(), texts.begin() + (texts.size() - MAX_RECEIVED_TEXTS + 1));
    }
    texts.push_back(
        ReceivedText{std::move(*message_id), std::move(text), connection.display_name()});
  }
  publish_snapshot(engine);
}

// Per reader: transfers whose fileStart was refused. Their data frames are dropped instead of
// ending the connection, until their fileEnd.
using RefusedTransfers = std::set<std::string, std::less<>>;

FrameOutcome dispatch_control(const std::shared_ptr<EngineState>& engine,
                              const std::shared_ptr<Connection>& connection,
                              const nlohmann::json& message, RefusedTransfers& refused) {
  auto type = message_type(message);
  if (!type) return std::nullopt;
  if (*type == wire::HELLO) return on_hello(*engine, *connection, message);
  if (*type == wire::TEXT_MESSAGE) {
    on_text(*engine, *connection, message);
  } else if (*type == wire::FILE_OFFER) {
    if (!record_offer(*engine, message, *connection)) {
      return frame_error(FrameErrorKind::MessageFormat).text;
    }
  } else if (*type == wire::FILE_START) {
    if (start_incoming_file(*engine, message, *connection) == FileStartOutcome::Refused) {
      if (auto id = text_member(message, wire::TRANSFER_ID)) refused.insert(std::move(*id));
    }
  } else if (*type == wire::FILE_END) {
    if (auto id = text_member(message, wire::TRANSFER_ID)) {
      if (auto it = refused.find(*id); it != refused.end()) {
        refused.erase(it);
      } else {
        finish_incoming_file(*engine, *id, *connection);
      }
    }
  } else if (*type == wire::FILE_ACCEPT) {
    if (auto id = text_member(message, wire::TRANSFER_ID)) on_file_accept(engine, *id, connection);
  } else if (*type == wire::FILE_REJECT) {
    if (auto id = text_member(message, wire::TRANSFER_ID))
      on_file_reject(*engine, *id, *connection);
  }
  return std::nullopt;
}

FrameOutcome handle_payload(const std::shared_ptr<EngineState>& engine,
                            const std::shared_ptr<Connection>& connection,
                            std::span<const std::uint8_t> payload, RefusedTransfers& refused) {
  switch (payload[0]) {
    case static_cast<std::uint8_t>(FrameKind::Control): {
      auto message = decode_control(payload);
      if (!message) return message.error().text;
      return dispatch_control(engine, connection, *message, refused);
    }
    case static_cast<std::uint8_t>(FrameKind::FileData): {
      auto chunk = decode_file_data(payload);
      if (!chunk) return chunk.error().text;
      if (refused.contains(chunk->transfer_id)) return std::nullopt;
      auto written = write_chunk(*engine, chunk->transfer_id, chunk->data, *connection);
      if (!written) return written.error().text;
      return std::nullopt;
    }
    default:
      return UNKNOWN_KIND;
  }
}

// How a reader ended: its run is over or the connection was closed on this side (both quiet),
// or the connection was lost with a reason.
struct ReaderEnd {
  bool lost = false;
  std::string reason;
};

ReaderEnd run_reader(const std::shared_ptr<Connection>& connection,
                     const std::shared_ptr<EngineState>& engine, std::uint32_t generation) {
  auto handle = connection->duplicate_handle();
  if (!handle) return {};
  SocketSource source(*handle);
  BufferedReader reader(source, READ_BUFFER_BYTES);
  RefusedTransfers refused;
  const PeerTimeouts timeouts = engine->peer_timeouts;
  const auto hello_deadline = Clock::now() + timeouts.hello;
  for (;;) {
    if (!run_is_current(*engine, generation)) return {};
    // Until the peer has greeted, everything it sends must come within the hello time; after
    // that it may stay quiet between frames as long as it likes, but not inside one.
    const bool greeted = !connection->learned_peer_id().empty();
    source.set_deadline(greeted ? std::nullopt : std::optional(hello_deadline));
    source.set_stall_limit(std::nullopt);
    auto length = read_frame_length(reader);
    bool read_failed = !length && length.error().kind == FrameErrorKind::Io;
    std::span<const std::uint8_t> payload;
    if (length) {
      source.set_stall_limit(timeouts.frame_stall);
      auto read = reader.take(*length);
      if (read) {
        payload = *read;
      } else {
        read_failed = true;
        length = fail(frame_io_error(read.error()));
      }
    }
    if (read_failed && connection->is_closed()) {
      // The writer gave up on the peer (it stopped taking bytes, or a write failed): a lost
      // connection like any other, with that reason. Otherwise it was closed on this side
      // (the run stopped, displaced by a newer hello, disconnected, a send that could not go
      // on).
      std::string failure = connection->write_failure();
      if (failure.empty() || !run_is_current(*engine, generation)) return {};
      return {true, std::move(failure)};
    }
    if (!length) return {true, length.error().text};
    FrameOutcome outcome = handle_payload(engine, connection, payload, refused);
    if (outcome) {
      connection->close();
      return {true, std::move(*outcome)};
    }
  }
}

}  // namespace

void start_reader(std::shared_ptr<Connection> connection, std::shared_ptr<EngineState> engine,
                  std::uint32_t generation) {
  spawn_detached([connection = std::move(connection), engine = std::move(engine), generation] {
    ReaderEnd end{true, INTERNAL_ERROR};
    run_guarded([&] { end = run_reader(connection, engine, generation); });
    // Nobody reads this connection any more: its sender thread must not wait on it either.
    connection->close();
    run_guarded([&] {
      if (end.lost) {
        connection_lost(*engine, connection, end.reason, generation);
      } else {
        // Its transfers would otherwise wait forever on a connection nobody reads; after a
        // stop, whatever this reader started since the stop failed the run's transfers ends
        // here, so the next run starts with nothing left over.
        connection_closed_here(*engine, connection);
      }
    });
  });
}

}  // namespace bf
