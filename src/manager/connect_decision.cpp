/*
 * Lists a resolved peer and decides whether this side dials it. The id order, an existing
 * connection and the address are checked in turn, and a connect thread starts only if all of them
 * allow it. Two sides comparing the same pair of distinct ids get opposite answers, so they need
 * no message to agree on who dials.
 */
#include "manager/connect_decision.h"

#include <algorithm>
#include <shared_mutex>

#include "manager/connect.h"
#include "manager/connection.h"
#include "manager/local_addresses.h"
#include "manager/peer_list.h"

namespace bf {

bool id_sorts_first(std::string_view mine, std::string_view theirs) {
  std::size_t common = std::min(mine.size(), theirs.size());
  for (std::size_t i = 0; i < common; ++i) {
    // Plain char may be signed: byte 0xC3 would then be -61 and sort before 'A' (65), and two
    // platforms could disagree about the order.
    auto a = static_cast<unsigned char>(mine[i]);
    auto b = static_cast<unsigned char>(theirs[i]);
    if (a != b) return a < b;
  }
  // "ab" sorts before "abc" because 2 < 3; equal ids give false.
  return mine.size() < theirs.size();
}

std::optional<Ipv4Address> choose_peer_address(const std::vector<Ipv4Address>& addresses) {
  for (const auto& address : addresses) {
    if (address[0] != 127) return address;
  }
  return std::nullopt;
}

bool has_connection_for(const EngineState& engine, std::string_view peer_id) {
  std::shared_lock lock(engine.connections_mutex);
  // An inbound connection has a generated key, so it matches only through the id learned from its
  // hello.
  for (const auto& [key, connection] : engine.connections) {
    if (key == peer_id || connection->learned_peer_id() == peer_id) return true;
  }
  return false;
}

void decide_connect(const std::shared_ptr<EngineState>& engine, const std::string& peer_id,
                    const std::string& name, const std::vector<Ipv4Address>& addresses,
                    std::uint16_t port, std::uint32_t generation) {
  auto address = choose_peer_address(addresses);
  // A resolution often arrives after the peer's hello: listing it as Nearby then would show
  // a connected peer as unreachable until something else changed it.
  bool connected = has_connection_for(*engine, peer_id);
  upsert_peer(*engine, peer_id, name, connected ? PeerStatus::Connected : PeerStatus::Nearby);
  // The peer with the smaller id dials; the other waits for its hello.
  if (!id_sorts_first(current_peer_id(*engine), peer_id)) return;
  if (connected) return;
  set_peer_status(*engine, peer_id, PeerStatus::Connecting);
  if (!address || port == 0) {
    set_peer_status(*engine, peer_id, PeerStatus::Nearby);
    return;
  }
  auto own = local_ipv4_addresses();
  // Dialling one of this machine's own addresses would not reach another machine.
  if (std::find(own.begin(), own.end(), *address) != own.end()) {
    set_peer_status(*engine, peer_id, PeerStatus::Nearby);
    return;
  }
  start_connect_thread(ConnectRequest{peer_id, name, engine, generation, port, *address});
}

}  // namespace bf
