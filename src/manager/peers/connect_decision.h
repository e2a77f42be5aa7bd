#pragma once
// Of two installations that resolve each other, exactly one opens the connection: the one
// whose PeerId sorts first. Runs on the browse thread for every resolved peer.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/connections/connection_owner.h"
#include "manager/state/engine_state.h"
#include "mdns/mdns_socket.h"
#include "platform/socket.h"

namespace bf {

// The first address, in the resolver's order, that is not 127.x.x.x.
std::optional<Ipv4Address> choose_peer_address(const std::vector<Ipv4Address>& addresses);

// The addresses worth dialing, in the order to try them: those on one of this machine's own
// networks first (a VPN or virtual adapter address of the peer is often unreachable), each
// group in the resolver's order; without loopback and this machine's own addresses.
std::vector<Ipv4Address> order_peer_addresses(const std::vector<Ipv4Address>& addresses,
                                              const std::vector<mdns::Ipv4Interface>& networks,
                                              const std::vector<Ipv4Address>& own);

// A connection keyed by this id, or whose hello carried it.
bool has_connection_for(const EngineState& engine, std::string_view peer_id);
// Of `peer_ids`, whether each has a connection (as has_connection_for), in their order: one
// pass over the table for all of them, so a planner with hundreds of peers does not walk the
// table once per peer on every tick.
std::vector<bool> have_connections_for(const EngineState& engine,
                                       const std::vector<std::string>& peer_ids);

// Lists the peer (Connected when a connection to it exists, else Nearby) and hands its
// useful addresses to the run's connect planner, which decides when to dial. `full_name` is
// the instance's name on the network, for asking again whether it is still there.
void decide_connect(const std::shared_ptr<EngineState>& engine, const std::string& peer_id,
                    const std::string& name, const std::vector<Ipv4Address>& addresses,
                    std::uint16_t port, std::uint32_t generation);

}  // namespace bf
