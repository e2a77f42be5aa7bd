#pragma once
// Stopping a transfer that waits or runs, from either side. With a peer that speaks cancel-1
// a transferCancel says so and the connection serves on; with one that does not, only closing
// the connection stops the peer, so that is what a cancel does there.
#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "manager/state/engine_state.h"

namespace bf {

// How a cancelled record ends, on either side.
inline constexpr const char* CANCELLED_BY_SENDER = "已被发送方取消";
inline constexpr const char* CANCELLED_BY_RECEIVER = "已被接收方取消";

// On the command loop: the user's cancel of a waiting or running record (a file being
// received, an offer awaiting its answer, an accepted file queued or being streamed).
// Anything else is left as it is.
void cancel_transfer(EngineState& engine, std::string_view record_id);

// On the reader: the peer's transferCancel. Only a transfer of this connection is touched.
void on_transfer_cancel(EngineState& engine, const nlohmann::json& message, Connection& connection);

// Tells the peer a transfer stopped here: transferCancel where it speaks cancel-1 (in the
// stream lane when `after_data`, so it follows the data already queued), else the connection
// closes. True when the connection serves on.
bool tell_peer_cancelled(Connection& connection, std::string_view transfer_id, bool after_data);

}  // namespace bf
