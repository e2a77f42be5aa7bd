/*
 * Keeps two things in step under engine.connections_mutex: the table of connections, keyed by
 * connection id, and the count of those greeted. insert_connection puts a connection in,
 * settle_duplicate_connections gives it its peer id and drops the losers, and the other changers
 * take entries out and close them. A listed connection is counted exactly when its learned id is
 * not empty. Finding a peer's connections means scanning the table, as one peer can hold several
 * entries.
 */
#include "manager/connections/connection_owner.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "manager/connections/connection.h"

namespace bf {

namespace {

// Under the connections lock: the entry leaves the table, and the count of greeted ones.
auto erase_entry(EngineState& engine,
                 std::map<ConnectionId, std::shared_ptr<Connection>>::iterator it) {
  if (!it->second->learned_peer_id().empty()) --engine.greeted_connections;
  return engine.connections.erase(it);
}

}  // namespace

bool id_sorts_first(std::string_view mine, std::string_view theirs) {
  std::size_t common = std::min(mine.size(), theirs.size());
  for (std::size_t i = 0; i < common; ++i) {
    // Plain char may be signed, and byte 0xE5 would then sort before 'a' on one machine and after
    // it on another, so the two sides could keep different connections.
    auto a = static_cast<unsigned char>(mine[i]);
    auto b = static_cast<unsigned char>(theirs[i]);
    if (a != b) return a < b;
  }
  return mine.size() < theirs.size();
}

bool newer_connection_wins(std::string_view own_id, std::string_view peer_id,
                           std::string_view newer_key, std::string_view older_key) {
  const bool newer_inbound = newer_key.starts_with(INBOUND_KEY_PREFIX);
  const bool older_inbound = older_key.starts_with(INBOUND_KEY_PREFIX);
  if (newer_inbound == older_inbound) return true;
  // With own id "a" and peer "b" this is false, so a newer inbound connection loses to the
  // outbound one. The peer computes true for the same pair, and there the connection dialed by "a"
  // is the inbound one, so it stays on both sides.
  const bool peer_dials_smaller = id_sorts_first(peer_id, own_id);
  // The inbound one was dialed by the peer, the outbound one by this side.
  return newer_inbound == peer_dials_smaller;
}

bool insert_connection(EngineState& engine, const std::shared_ptr<Connection>& connection,
                       std::uint32_t generation) {
  {
    std::unique_lock lock(engine.connections_mutex);
    // stop_networking moves the generation on before it empties the table under this lock,
    // so a check made here cannot slip a connection in after the table was emptied.
    if (run_is_current(engine, generation)) {
      engine.connections.emplace(connection->id(), connection);
      return true;
    }
  }
  connection->close();
  return false;
}

// `peer_id` must not be empty: erase_entry takes an empty learned id for a connection never
// counted. The caller must hold its own reference to `connection`, since the table's may be
// dropped before the last use here.
bool settle_duplicate_connections(EngineState& engine, Connection& connection,
                                  std::string_view peer_id) {
  const std::string own_id = current_peer_id(engine);
  std::unique_lock lock(engine.connections_mutex);
  for (auto it = engine.connections.begin(); it != engine.connections.end();) {
    Connection& other = *it->second;
    const bool same_peer = other.key() == peer_id || other.learned_peer_id() == peer_id;
    if (other.id() == connection.id() || !same_peer) {
      ++it;
      continue;
    }
    if (!newer_connection_wins(own_id, peer_id, connection.key(), other.key())) {
      if (auto self = engine.connections.find(connection.id()); self != engine.connections.end()) {
        erase_entry(engine, self);
      }
      connection.close();
      return false;
    }
    // Closed before the erase, which may drop the last reference behind `other`.
    other.close();
    it = erase_entry(engine, it);
  }
  // Greeted from now on, counted while it is in the table.
  const bool listed = engine.connections.contains(connection.id());
  // Tested before the id is set, so a second hello does not count twice; a connection already out
  // of the table is not counted at all.
  if (listed && connection.learned_peer_id().empty()) ++engine.greeted_connections;
  connection.set_learned_peer_id(std::string(peer_id));
  return true;
}

void remove_connection(EngineState& engine, const Connection& connection) {
  std::shared_ptr<Connection> removed;
  {
    std::unique_lock lock(engine.connections_mutex);
    auto it = engine.connections.find(connection.id());
    if (it == engine.connections.end()) return;
    removed = it->second;
    erase_entry(engine, it);
  }
  removed->close();
}

void disconnect_connections(EngineState& engine, std::string_view peer_id) {
  std::vector<std::shared_ptr<Connection>> found;
  {
    std::unique_lock lock(engine.connections_mutex);
    for (auto it = engine.connections.begin(); it != engine.connections.end();) {
      if (it->second->key() == peer_id || it->second->learned_peer_id() == peer_id) {
        found.push_back(it->second);
        it = erase_entry(engine, it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& connection : found) connection->close();
}

void close_all_connections(EngineState& engine) {
  std::map<ConnectionId, std::shared_ptr<Connection>> closing;
  {
    std::unique_lock lock(engine.connections_mutex);
    closing.swap(engine.connections);
    // The swap goes past erase_entry, so the count is reset by hand.
    engine.greeted_connections = 0;
  }
  for (auto& [id, connection] : closing) connection->close();
}

// The returned pointer keeps the connection alive after the lock is gone, though it may be closed
// or out of the table by then.
std::shared_ptr<Connection> find_connection(const EngineState& engine, ConnectionId id) {
  std::shared_lock lock(engine.connections_mutex);
  auto it = engine.connections.find(id);
  return it == engine.connections.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Connection>> all_connections(const EngineState& engine) {
  std::vector<std::shared_ptr<Connection>> all;
  std::shared_lock lock(engine.connections_mutex);
  all.reserve(engine.connections.size());
  for (const auto& [id, connection] : engine.connections) all.push_back(connection);
  return all;
}

}  // namespace bf
