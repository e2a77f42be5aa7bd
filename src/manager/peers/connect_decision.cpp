/*
 * Turns a resolved peer into a target of the run's connect planner: its list status is settled,
 * its addresses are filtered and ordered, and the planner gets the result. The connection lookups
 * beside this read the table under the shared connections lock and match a peer by connection key
 * or by the id learned from it.
 */
#include "manager/peers/connect_decision.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "manager/connections/connection.h"
#include "manager/peers/connect_planner.h"
#include "manager/peers/local_addresses.h"
#include "manager/peers/peer_list.h"
#include "mdns/mdns_socket.h"

namespace bf {

std::optional<Ipv4Address> choose_peer_address(const std::vector<Ipv4Address>& addresses) {
  for (const auto& address : addresses) {
    if (address[0] != 127) return address;
  }
  return std::nullopt;
}

bool has_connection_for(const EngineState& engine, std::string_view peer_id) {
  std::shared_lock lock(engine.connections_mutex);
  for (const auto& [id, connection] : engine.connections) {
    if (connection->key() == peer_id || connection->learned_peer_id() == peer_id) return true;
  }
  return false;
}

std::vector<bool> have_connections_for(const EngineState& engine,
                                       const std::vector<std::string>& peer_ids) {
  // Holds both ids of a connection: an accepted one has a made-up key, so only the learned id ties
  // it to its peer.
  std::unordered_set<std::string> connected;
  {
    std::shared_lock lock(engine.connections_mutex);
    for (const auto& [id, connection] : engine.connections) {
      connected.insert(connection->key());
      if (auto learned = connection->learned_peer_id(); !learned.empty()) {
        connected.insert(std::move(learned));
      }
    }
  }
  std::vector<bool> result;
  result.reserve(peer_ids.size());
  for (const auto& id : peer_ids) result.push_back(connected.contains(id));
  return result;
}

std::vector<Ipv4Address> order_peer_addresses(const std::vector<Ipv4Address>& addresses,
                                              const std::vector<mdns::Ipv4Interface>& networks,
                                              const std::vector<Ipv4Address>& own) {
  auto on_our_network = [&](const Ipv4Address& address) {
    return std::any_of(networks.begin(), networks.end(),
                       [&](const mdns::Ipv4Interface& n) { return mdns::on_link(n, address); });
  };
  // With A far, B near, A again and C near, the result is B, C, A. It is empty when only loopback
  // and our own addresses were announced.
  std::vector<Ipv4Address> near;
  std::vector<Ipv4Address> far;
  for (const auto& address : addresses) {
    if (address[0] == 127) continue;
    if (std::find(own.begin(), own.end(), address) != own.end()) continue;
    if (std::find(near.begin(), near.end(), address) != near.end()) continue;
    if (std::find(far.begin(), far.end(), address) != far.end()) continue;
    (on_our_network(address) ? near : far).push_back(address);
  }
  near.insert(near.end(), far.begin(), far.end());
  return near;
}

void decide_connect(const std::shared_ptr<EngineState>& engine, const std::string& peer_id,
                    const std::string& name, const std::vector<Ipv4Address>& addresses,
                    std::uint16_t port, std::uint32_t generation) {
  // A resolution often arrives after the peer's hello: listing it as Nearby then would show
  // a connected peer as unreachable until something else changed it.
  settle_peer_status(*engine, peer_id, name);
  std::shared_ptr<ConnectPlanner> planner;
  {
    // The pointer is copied so that the planner stays alive, and its own mutex is taken, after
    // this lock is released.
    std::scoped_lock lock(engine->connect_planner_mutex);
    planner = engine->connect_planner;
  }
  // A late resolution from an ended run must not add targets to the planner of the next one.
  if (!planner || engine->generation.load() != generation) return;
  planner->resolved(
      peer_id, name,
      order_peer_addresses(addresses, mdns::list_multicast_interfaces(), local_ipv4_addresses()),
      port);
}

}  // namespace bf
