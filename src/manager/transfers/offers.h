#pragma once
// Offers from peers that wait for this user's answer (`pending_offers`), and the per-connection
// count that bounds them. Every change goes through here so the count stays true. None of
// these may be called with `pending_offers_mutex` held.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "manager/state/engine_state.h"

namespace bf {

// A "fileOffer" from `connection`, on its reader thread. False when the message must end the
// connection as malformed (a transferId, name, groupId or mimeType over MAX_PEER_TEXT_BYTES).
[[nodiscard]] bool record_offer(EngineState& engine, const nlohmann::json& message,
                                Connection& connection);
// Removes and returns the offer under `offer_key`, when there is one.
std::optional<PendingOffer> take_pending_offer(EngineState& engine, std::string_view offer_key);
// Removes every offer that came on this connection.
void drop_connection_offers(EngineState& engine, ConnectionId connection);
// The sender cancelled: the unanswered offer from `connection` that holds `transfer_id` goes
// (a group's whole offer with it). False when there was none. The caller publishes.
bool drop_cancelled_offer(EngineState& engine, ConnectionId connection,
                          std::string_view transfer_id);
void clear_pending_offers(EngineState& engine);

}  // namespace bf
