#pragma once
// Of two installations that resolve each other, exactly one opens the connection: the one
// whose PeerId sorts first. Runs on the browse thread for every resolved peer.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/engine_state.h"
#include "platform/socket.h"

namespace bf {

// Byte-wise as unsigned bytes over the common length; on an equal prefix the shorter id
// sorts first. True only when `mine` sorts strictly before `theirs`.
bool id_sorts_first(std::string_view mine, std::string_view theirs);
// The first address, in the resolver's order, that is not 127.x.x.x.
std::optional<Ipv4Address> choose_peer_address(const std::vector<Ipv4Address>& addresses);
// A connection keyed by this id, or whose hello carried it.
bool has_connection_for(const EngineState& engine, std::string_view peer_id);

// Lists the peer (Connected when a connection to it exists, else Nearby), then, when this side
// should connect and is not connected yet, marks it Connecting and starts a connect thread. When no
// attempt can start (no usable address, port 0, or the address is this machine's) the peer goes
// back to Nearby at once rather than showing Connecting with nothing in flight.
void decide_connect(const std::shared_ptr<EngineState>& engine, const std::string& peer_id,
                    const std::string& name, const std::vector<Ipv4Address>& addresses,
                    std::uint16_t port, std::uint32_t generation);

}  // namespace bf
