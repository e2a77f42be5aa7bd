/*
 * Keeps engine.peers in step with what discovery hears and which connections are open. Discovery
 * adds, marks and withdraws entries, while settle_peer_status works out an entry's status from the
 * connections map. An entry whose announcement was withdrawn during a greeted connection carries
 * the unannounced mark, which lets settle_peer_status erase it once no connection matches.
 * Functions that publish do so after their own peers lock has been released.
 */
#include "manager/peers/peer_list.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "manager/connections/connection.h"
#include "manager/connections/connection_owner.h"
#include "manager/state/device_trust.h"

namespace bf {

void upsert_peer(EngineState& engine, std::string_view id, std::string_view name, PeerStatus status,
                 std::optional<PeerTrust> trust) {
  {
    std::scoped_lock lock(engine.peers_mutex);
    auto it = std::find_if(engine.peers.begin(), engine.peers.end(),
                           [&](const Peer& p) { return p.id == id; });
    if (it != engine.peers.end()) {
      it->display_name = std::string(name);
      it->status = status;
      if (trust) it->trust = std::move(*trust);
    } else {
      engine.peers.push_back(
          Peer{std::string(id), std::string(name), status, false, trust.value_or(PeerTrust{})});
    }
  }
  publish_snapshot(engine);
}

// The connection is found by the id its hello gave, but the entry by the connection's peer_key,
// since the list may show the device under another id. Trust is worked out before the peers lock
// is taken, and that lock is held for one connection at a time.
void refresh_peer_trust(EngineState& engine, std::string_view id) {
  for (const auto& connection : all_connections(engine)) {
    if (connection->learned_peer_id() != id) continue;
    PeerTrust trust = trust_of(engine, id, connection->peer_fingerprint());
    const std::string key = connection->peer_key();
    std::scoped_lock lock(engine.peers_mutex);
    for (Peer& peer : engine.peers) {
      if (peer.id == key) peer.trust = trust;
    }
  }
  publish_snapshot(engine);
}

void set_peer_status(EngineState& engine, std::string_view id, PeerStatus status) {
  {
    std::scoped_lock lock(engine.peers_mutex);
    auto it = std::find_if(engine.peers.begin(), engine.peers.end(),
                           [&](const Peer& p) { return p.id == id; });
    if (it != engine.peers.end()) it->status = status;
  }
  publish_snapshot(engine);
}

void settle_peer_status(EngineState& engine, std::string_view id,
                        std::optional<std::string_view> name) {
  {
    // Lock order: peers, then connections (read).
    std::scoped_lock lock(engine.peers_mutex);
    bool connected = false;
    {
      std::shared_lock connections_lock(engine.connections_mutex);
      for (const auto& [connection_id, connection] : engine.connections) {
        // Either id counts: a connection with key "a" whose hello gave "b" makes both "a" and "b"
        // Connected.
        if (connection->key() == id || connection->learned_peer_id() == id) {
          connected = true;
          break;
        }
      }
    }
    const PeerStatus status = connected ? PeerStatus::Connected : PeerStatus::Nearby;
    auto it = std::find_if(engine.peers.begin(), engine.peers.end(),
                           [&](const Peer& p) { return p.id == id; });
    // This case comes before the rename, so an unannounced entry without a connection is erased
    // even when a name was passed.
    if (it != engine.peers.end() && !connected && it->unannounced) {
      engine.peers.erase(it);
    } else if (it != engine.peers.end()) {
      it->status = status;
      // What a connection showed of the device's identity went with it.
      if (!connected) it->trust = PeerTrust{};
      if (name) it->display_name = std::string(*name);
    } else if (name) {
      engine.peers.push_back(Peer{std::string(id), std::string(*name), status, false, {}});
    }
  }
  publish_snapshot(engine);
}

void disconnect_peer(EngineState& engine, std::string_view id) {
  disconnect_connections(engine, id);
  set_peer_status(engine, id, PeerStatus::Nearby);
}

// Publishes more than once: first with the entry as Nearby, from disconnect_peer, then without it.
void remove_peer(EngineState& engine, std::string_view id) {
  disconnect_peer(engine, id);
  {
    std::scoped_lock lock(engine.peers_mutex);
    std::erase_if(engine.peers, [&](const Peer& p) { return p.id == id; });
  }
  publish_snapshot(engine);
}

void withdraw_announcement(EngineState& engine, std::string_view id) {
  bool greeted = false;
  // A connection still waiting for its hello is not in this list, so it does not keep the entry;
  // remove_peer then closes it if it is keyed by this id.
  for (const auto& connection : greeted_connections(engine)) {
    greeted = greeted || connection.peer_id == id || connection.peer_key == id;
  }
  if (!greeted) {
    remove_peer(engine, id);
    return;
  }
  {
    // The mark must be set before settle_peer_status runs, which erases only marked entries, and
    // this block must end first because that function takes peers_mutex itself.
    std::scoped_lock lock(engine.peers_mutex);
    for (auto& peer : engine.peers) {
      if (peer.id == id) peer.unannounced = true;
    }
  }
  // The connection may have ended meanwhile, before the mark: then the entry goes now.
  settle_peer_status(engine, id);
}

// Only clears the mark: status stays as it is, nothing is published, and an unknown id changes
// nothing.
void note_announcement(EngineState& engine, std::string_view id) {
  std::scoped_lock lock(engine.peers_mutex);
  for (auto& peer : engine.peers) {
    if (peer.id == id) peer.unannounced = false;
  }
}

bool is_self_id(const EngineState& engine, std::string_view id) {
  // Only the name we announce now: one given up was given up to another host that holds it
  // (a copy of this installation's identity), and that host is a peer.
  return id == current_peer_id(engine);
}

// Returns copies made under the shared lock, so callers hold no lock while using them, and a
// listed connection may have ended by then.
std::vector<GreetedConnection> greeted_connections(const EngineState& engine) {
  std::vector<GreetedConnection> greeted;
  std::shared_lock lock(engine.connections_mutex);
  for (const auto& [connection_id, connection] : engine.connections) {
    std::string peer_id = connection->learned_peer_id();
    // An empty id means that no hello has been taken in yet.
    if (peer_id.empty()) continue;
    greeted.push_back(GreetedConnection{connection->key(), std::move(peer_id),
                                        connection->display_name(), connection->peer_key()});
  }
  return greeted;
}

}  // namespace bf
