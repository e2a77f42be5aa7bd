#include "manager/reader.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "manager/connect_decision.h"
#include "manager/connection.h"
#include "manager/peer_list.h"
#include "manager/receive.h"
#include "manager/send.h"
#include "manager/spawn.h"
#include "manager/text_rules.h"
#include "protocol/control_message.h"
#include "protocol/frame.h"

namespace bf {

namespace {

constexpr const char* UNKNOWN_KIND = "未知帧类型";

class SocketSource : public ByteSource {
 public:
  explicit SocketSource(const Socket& socket) : socket_(socket) {}
  Result<std::size_t, IoError> read_some(std::uint8_t* data, std::size_t size) override {
    return bf::read_some(socket_, data, size);
  }

 private:
  const Socket& socket_;
};

void on_hello(EngineState& engine, Connection& connection, const nlohmann::json& message) {
  std::string peer_id = text_member(message, wire::PEER_ID).value_or(connection.key());
  std::string peer_name = text_member(message, wire::PEER_NAME).value_or("附近设备");

  // A peer that connects again, or two sides that connected to each other, end up with one
  // connection (newer_connection_wins says which).
  {
    const std::string own_id = current_peer_id(engine);
    std::unique_lock lock(engine.connections_mutex);
    for (auto it = engine.connections.begin(); it != engine.connections.end();) {
      Connection& other = *it->second;
      if (other.key() != connection.key() &&
          (other.key() == peer_id || other.learned_peer_id() == peer_id)) {
        if (!newer_connection_wins(own_id, peer_id, connection.key(), other.key())) {
          // This one loses: its reader ends quietly at its next read.
          auto self = engine.connections.find(connection.key());
          if (self != engine.connections.end() && self->second.get() == &connection) {
            engine.connections.erase(self);
          }
          connection.close();
          return;
        }
        other.close();
        it = engine.connections.erase(it);
      } else {
        ++it;
      }
    }
  }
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
}

void on_text(EngineState& engine, Connection& connection, const nlohmann::json& message) {
  auto message_id = text_member(message, wire::MESSAGE_ID);
  if (!message_id) return;
  std::string text = string_member(message, wire::TEXT).value_or("");
  if (!is_sendable_text(text)) return;
  {
    std::scoped_lock lock(engine.received_texts_mutex);
    engine.received_texts.push_back(
        ReceivedText{std::move(*message_id), std::move(text), connection.display_name()});
  }
  publish_snapshot(engine);
}

void dispatch_control(const std::shared_ptr<EngineState>& engine,
                      const std::shared_ptr<Connection>& connection,
                      const nlohmann::json& message) {
  auto type = message_type(message);
  if (!type) return;
  if (*type == wire::HELLO) {
    on_hello(*engine, *connection, message);
  } else if (*type == wire::TEXT_MESSAGE) {
    on_text(*engine, *connection, message);
  } else if (*type == wire::FILE_OFFER) {
    record_offer(*engine, message, *connection);
  } else if (*type == wire::FILE_START) {
    start_incoming_file(*engine, message, *connection);
  } else if (*type == wire::FILE_END) {
    if (auto id = text_member(message, wire::TRANSFER_ID)) {
      finish_incoming_file(*engine, *id, *connection);
    }
  } else if (*type == wire::FILE_ACCEPT) {
    if (auto id = text_member(message, wire::TRANSFER_ID)) on_file_accept(engine, *id, connection);
  } else if (*type == wire::FILE_REJECT) {
    if (auto id = text_member(message, wire::TRANSFER_ID))
      on_file_reject(*engine, *id, *connection);
  }
}

// Reads and handles one frame; the text of why the connection must end, or nothing.
struct FrameOutcome {
  enum class Kind { Handled, ReadFailed, ProtocolError } kind = Kind::Handled;
  std::string reason;
};

FrameOutcome handle_payload(const std::shared_ptr<EngineState>& engine,
                            const std::shared_ptr<Connection>& connection, const Bytes& payload) {
  using Kind = FrameOutcome::Kind;
  switch (payload[0]) {
    case static_cast<std::uint8_t>(FrameKind::Control): {
      auto message = decode_control(payload);
      if (!message) return {Kind::ProtocolError, message.error().text};
      dispatch_control(engine, connection, *message);
      return {};
    }
    case static_cast<std::uint8_t>(FrameKind::FileData): {
      auto chunk = decode_file_data(payload);
      if (!chunk) return {Kind::ProtocolError, chunk.error().text};
      auto written = write_chunk(*engine, chunk->transfer_id, chunk->data, *connection);
      if (!written) return {Kind::ProtocolError, written.error().text};
      return {};
    }
    default:
      return {Kind::ProtocolError, UNKNOWN_KIND};
  }
}

void run_reader(const std::shared_ptr<Connection>& connection,
                const std::shared_ptr<EngineState>& engine, std::uint32_t generation) {
  auto handle = connection->duplicate_handle();
  if (!handle) return;
  SocketSource source(*handle);
  BufferedReader reader(source);
  Bytes payload;
  auto run_is_current = [&] {
    return engine->running.load() && engine->generation.load() == generation;
  };

  for (;;) {
    if (!run_is_current()) return;
    auto length = read_frame_length(reader);
    bool read_failed = !length && length.error().kind == FrameErrorKind::Io;
    if (length) {
      payload.resize(*length);
      auto read = reader.read_exact(payload.data(), payload.size());
      if (!read) {
        read_failed = true;
        length = fail(frame_io_error(read.error()));
      }
    }
    if (read_failed && connection->is_closed()) {
      // Closed on this side (displaced by a newer hello, disconnected, stopped). Within a
      // live run its transfers would otherwise wait forever on a connection nobody reads.
      if (run_is_current()) fail_connection_transfers(*engine, *connection, "连接已断开");
      return;
    }
    if (!length) {
      connection_lost(*engine, connection, length.error().text);
      return;
    }
    FrameOutcome outcome = handle_payload(engine, connection, payload);
    if (outcome.kind != FrameOutcome::Kind::Handled) {
      connection->close();
      connection_lost(*engine, connection, outcome.reason);
      return;
    }
  }
}

}  // namespace

void start_reader(std::shared_ptr<Connection> connection, std::shared_ptr<EngineState> engine,
                  std::uint32_t generation) {
  spawn_detached([connection = std::move(connection), engine = std::move(engine), generation] {
    run_reader(connection, engine, generation);
    // Nobody reads this connection any more: its sender thread must not wait on it either.
    connection->close();
  });
}

}  // namespace bf
