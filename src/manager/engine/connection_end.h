#pragma once
// What a connection's end means for the rest of the engine, decided in one place: the
// connection leaves the table (through its owner, connection_owner.h), exactly its own
// transfers fail, its peer is settled, and the user hears of it only when something of
// theirs was lost. Called on the connection's reader thread once its reader has ended.
#include <cstdint>
#include <memory>
#include <string_view>

#include "manager/state/engine_state.h"

namespace bf {

// The connection ended on an error (the reason is the error's text): closed, out of the table,
// its transfers FAILED with the reason, its peer Nearby unless another connection to it lives.
// While its run is current and a transfer of ours (a receive, a send, an offer waiting for an
// answer, an accepted file not yet started) was lost with it, the status line says
// "与 <device> 的连接已断开：" + reason. A peer that leaves after its work is done is shown by
// the peer list alone.
void connection_lost(EngineState& engine, const std::shared_ptr<Connection>& connection,
                     std::string_view reason, std::uint32_t generation);

// The connection was closed on this side (displaced by a newer hello, disconnected, a send
// that could not go on, the run stopped): it leaves the table if it is still there, and its
// own transfers fail with "连接已断开". No status text: this side chose to close it, and the
// records say what went with it.
void connection_closed_here(EngineState& engine, const std::shared_ptr<Connection>& connection);

}  // namespace bf
