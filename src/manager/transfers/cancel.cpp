#include "manager/transfers/cancel.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "manager/connections/connection.h"
#include "manager/connections/connection_owner.h"
#include "manager/state/history.h"
#include "manager/transfers/offers.h"
#include "manager/transfers/receive.h"
#include "protocol/control_message.h"
#include "protocol/frame.h"

namespace bf {
namespace {

// The receive of `transfer_id` on `connection`, taken out.
std::optional<IncomingFile> take_incoming(EngineState& engine, const std::string& transfer_id,
                                          ConnectionId connection) {
  std::scoped_lock lock(engine.incoming_files_mutex);
  auto it = engine.incoming_files.find(transfer_id);
  if (it == engine.incoming_files.end() || it->second.connection_id != connection) {
    return std::nullopt;
  }
  IncomingFile taken = std::move(it->second);
  engine.incoming_files.erase(it);
  return taken;
}

// The offer of ours that waits for this connection's (or any connection's) answer.
std::optional<OutgoingOffer> take_waiting_offer(EngineState& engine, const std::string& id,
                                                const Connection* connection) {
  std::scoped_lock lock(engine.outgoing_offers_mutex);
  auto it = engine.outgoing_offers.find(id);
  if (it == engine.outgoing_offers.end()) return std::nullopt;
  if (connection != nullptr && it->second.connection_id != connection->id()) return std::nullopt;
  OutgoingOffer offer = std::move(it->second);
  engine.outgoing_offers.erase(it);
  return offer;
}

void end_send(EngineState& engine, const std::string& transfer_id, const char* reason) {
  update_transfer(engine, transfer_id, 0.0, TransferState::Failed, reason, std::nullopt);
  count_transfer_end(engine, engine.sends_ended, TransferState::Failed);
}

}  // namespace

bool tell_peer_cancelled(Connection& connection, std::string_view transfer_id, bool after_data) {
  if (!connection.shares_cap(wire::CAP_CANCEL)) {
    connection.close();
    return false;
  }
  auto frame = encode_control_frame(build_transfer_cancel(transfer_id, CANCEL_REASON_USER));
  if (!frame) return false;
  auto sent = after_data ? connection.send_stream_frame(std::move(*frame))
                         : connection.send_frame(std::move(*frame));
  return sent.ok();
}

void cancel_transfer(EngineState& engine, std::string_view record_id) {
  const std::string id(record_id);
  // A file being received (records and transfers have ids of their own here).
  std::optional<std::pair<std::string, ConnectionId>> receiving;
  {
    std::scoped_lock lock(engine.incoming_files_mutex);
    for (const auto& [transfer_id, file] : engine.incoming_files) {
      if (file.record_id == id) receiving.emplace(transfer_id, file.connection_id);
    }
  }
  if (receiving) {
    const auto& [transfer_id, connection_id] = *receiving;
    auto connection = find_connection(engine, connection_id);
    // Marked before the receive goes, so the data still on its way is dropped rather than
    // taken for a fault.
    if (connection && connection->shares_cap(wire::CAP_CANCEL)) {
      connection->drop_receive(transfer_id);
    }
    auto incoming = take_incoming(engine, transfer_id, connection_id);
    if (!incoming) return;  // it ended meanwhile
    if (connection) (void)tell_peer_cancelled(*connection, transfer_id, false);
    fail_receive(engine, *incoming, CANCELLED_BY_RECEIVER);
    return;
  }
  // An offer of ours still waiting for its answer.
  if (auto offer = take_waiting_offer(engine, id, nullptr)) {
    if (auto connection = find_connection(engine, offer->connection_id)) {
      (void)tell_peer_cancelled(*connection, id, false);
    }
    end_send(engine, id, CANCELLED_BY_SENDER);
    return;
  }
  // An accepted one, queued or being streamed on its connection.
  for (const auto& connection : all_connections(engine)) {
    bool marked = false;
    auto unqueued = connection->cancel_send(id, Connection::CancelledBy::Sender, marked);
    if (marked) return;  // the sender thread ends it before its next chunk
    if (!unqueued) continue;
    // Not started: no byte of it is on its way.
    (void)tell_peer_cancelled(*connection, id, false);
    end_send(engine, id, CANCELLED_BY_SENDER);
    return;
  }
}

void on_transfer_cancel(EngineState& engine, const nlohmann::json& message,
                        Connection& connection) {
  // A peer that did not list cancel-1 sends nothing of the kind; an unknown message is ignored.
  if (!connection.shares_cap(wire::CAP_CANCEL)) return;
  auto transfer_id = text_member(message, wire::TRANSFER_ID);
  if (!transfer_id) return;
  const std::string& id = *transfer_id;
  // The sender's answer to a receive cancelled here: its data has all arrived.
  if (connection.end_dropped_receive(id)) return;
  if (auto incoming = take_incoming(engine, id, connection.id())) {
    fail_receive(engine, *incoming, CANCELLED_BY_SENDER);
    return;
  }
  {
    // Accepted here, its fileStart not yet arrived: nothing was made for it.
    std::scoped_lock lock(engine.accepted_transfers_mutex);
    auto it = engine.accepted_transfers.find(id);
    if (it != engine.accepted_transfers.end() && it->second == connection.id()) {
      engine.accepted_transfers.erase(it);
      return;
    }
  }
  if (drop_cancelled_offer(engine, connection.id(), id)) {
    publish_snapshot(engine);
    return;
  }
  if (take_waiting_offer(engine, id, &connection)) {
    end_send(engine, id, CANCELLED_BY_RECEIVER);
    return;
  }
  bool marked = false;
  if (connection.cancel_send(id, Connection::CancelledBy::Receiver, marked)) {
    end_send(engine, id, CANCELLED_BY_RECEIVER);
  }
}

}  // namespace bf
