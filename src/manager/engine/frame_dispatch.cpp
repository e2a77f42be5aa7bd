#include "manager/engine/frame_dispatch.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "manager/connections/connection.h"
#include "manager/connections/connection_owner.h"
#include "manager/engine/connection_end.h"
#include "manager/peers/peer_list.h"
#include "manager/state/device_trust.h"
#include "manager/state/limits.h"
#include "manager/state/text_rules.h"
#include "manager/transfers/cancel.h"
#include "manager/transfers/offers.h"
#include "manager/transfers/receive.h"
#include "manager/transfers/send.h"
#include "protocol/control_message.h"
#include "protocol/frame.h"

namespace bf {

namespace {

constexpr const char* UNKNOWN_KIND = "未知帧类型";

// What handling one frame asks of the reader: nothing, or to end the connection with a reason.
using FrameOutcome = std::optional<std::string>;

FrameOutcome on_hello(EngineState& engine, Connection& connection, const nlohmann::json& message) {
  if (is_member_longer_than(message, wire::PEER_ID, MAX_PEER_TEXT_BYTES) ||
      is_member_longer_than(message, wire::PEER_NAME, MAX_PEER_TEXT_BYTES)) {
    return frame_error(FrameErrorKind::MessageFormat).text;
  }
  std::string peer_id = text_member(message, wire::PEER_ID).value_or(connection.key());
  std::string peer_name = text_member(message, wire::PEER_NAME).value_or("附近设备");

  // Before it can displace a connection of the device it claims to be: a key other than the
  // one first seen under this id ends here, and so does a peer in the clear where only
  // encrypted ones are let in.
  TrustDecision decision = greet_device(engine, peer_id, peer_name, connection.peer_fingerprint());
  if (decision.verdict == Greeting::IdentityChanged) {
    set_status_text(engine, peer_name + "：" + IDENTITY_CHANGED_TEXT);
    publish_snapshot(engine);
    return std::string(IDENTITY_CHANGED_TEXT);
  }
  if (decision.verdict == Greeting::RefusedPlain) return std::string(PLAIN_REFUSED_TEXT);
  if (decision.trust.downgraded) {
    // A device met encrypted before comes in the clear (an old version, or someone in between
    // stripping the offer): it is let in, with its marks set aside, and the user is told.
    set_status_text(engine, peer_name + "：" + DOWNGRADED_TEXT);
  }

  // A peer that connects again, or two sides that connected to each other, end up with one
  // connection. A connection that loses ends quietly at its reader's next read.
  if (!settle_duplicate_connections(engine, connection, peer_id)) return std::nullopt;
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
  upsert_peer(engine, peer_key, peer_name, PeerStatus::Connected, std::move(decision.trust));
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
      } else if (!connection->end_dropped_receive(*id)) {
        finish_incoming_file(*engine, message, *connection);
      }
    }
  } else if (*type == wire::FILE_ACCEPT) {
    if (auto id = text_member(message, wire::TRANSFER_ID)) on_file_accept(engine, *id, connection);
  } else if (*type == wire::TRANSFER_CANCEL) {
    on_transfer_cancel(*engine, message, *connection);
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
      if (connection->is_dropped_receive(chunk->transfer_id)) return std::nullopt;
      auto written = write_chunk(*engine, chunk->transfer_id, chunk->data, *connection);
      if (!written) return written.error().text;
      return std::nullopt;
    }
    default:
      return UNKNOWN_KIND;
  }
}

class EngineFrameHandler : public FrameHandler {
 public:
  EngineFrameHandler(std::shared_ptr<EngineState> engine, std::shared_ptr<Connection> connection,
                     std::uint32_t generation)
      : engine_(std::move(engine)), connection_(std::move(connection)), generation_(generation) {}

  std::optional<std::string> on_frame(std::span<const std::uint8_t> payload) override {
    return handle_payload(engine_, connection_, payload, refused_);
  }

  void on_end(const ReaderEnd& end) override {
    if (end.lost) {
      connection_lost(*engine_, connection_, end.reason, generation_);
    } else {
      // Its transfers would otherwise wait forever on a connection nobody reads; after a
      // stop, whatever this reader started since the stop failed the run's transfers ends
      // here, so the next run starts with nothing left over.
      connection_closed_here(*engine_, connection_);
    }
  }

 private:
  std::shared_ptr<EngineState> engine_;
  std::shared_ptr<Connection> connection_;
  std::uint32_t generation_;
  RefusedTransfers refused_;
};

}  // namespace

std::unique_ptr<FrameHandler> make_frame_handler(const std::shared_ptr<EngineState>& engine,
                                                 const std::shared_ptr<Connection>& connection,
                                                 std::uint32_t generation) {
  return std::make_unique<EngineFrameHandler>(engine, connection, generation);
}

}  // namespace bf
