#pragma once
// The peer list: every device discovery found or that greeted this side, with its status.
// Every change publishes the snapshot; the peers lock is taken alone, except by
// settle_peer_status, which reads the connections under it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/state/engine_state.h"

namespace bf {

// Replaces name and status of the entry with this id in place, or appends a new entry.
// With `trust`, that too; else the entry keeps what it had.
void upsert_peer(EngineState& engine, std::string_view id, std::string_view name, PeerStatus status,
                 std::optional<PeerTrust> trust = std::nullopt);
// What a connection to this id shows of the device's identity now (after the user verified
// or forgot it): each greeted connection's entry gets trust_of for its key.
void refresh_peer_trust(EngineState& engine, std::string_view id);
// Sets the status of the entry with this id; no entry, no change (still publishes).
void set_peer_status(EngineState& engine, std::string_view id, PeerStatus status);
// Connected while a connection to this id (its key, or the id its hello carried) is in the
// connections map, else Nearby. The map is read under the peers lock, so an older answer can
// never overwrite a newer one: a hello sets the connection's peer id before it lists the peer
// Connected, and a lost connection leaves the map before its peer is settled. With a name the
// entry is added or renamed as by upsert_peer; without, only an existing entry changes.
void settle_peer_status(EngineState& engine, std::string_view id,
                        std::optional<std::string_view> name = std::nullopt);
// Closes and forgets every connection keyed by this id or whose hello carried it; Nearby.
void disconnect_peer(EngineState& engine, std::string_view id);
// disconnect_peer, then drops the entry.
void remove_peer(EngineState& engine, std::string_view id);
// Discovery no longer holds this id's records. Without a greeted connection, as remove_peer.
// A greeted connection stays, and the entry with it until it ends: records lost among many
// devices' answers (a flush, unanswered queries) are no proof that the device left, and one
// that left closes its connections or stops answering keepalive.
void withdraw_announcement(EngineState& engine, std::string_view id);
// Discovery holds this id's records (again): the entry stays Nearby when its connection ends.
void note_announcement(EngineState& engine, std::string_view id);
// This installation's current PeerId. An id it gave up is another host's now.
bool is_self_id(const EngineState& engine, std::string_view id);

// A connection whose peer has greeted it: the only kind commands may address.
struct GreetedConnection {
  std::string connection_key;
  std::string peer_id;  // from the hello
  std::string display_name;
  std::string peer_key;  // the id the peer list shows it under
};
std::vector<GreetedConnection> greeted_connections(const EngineState& engine);

}  // namespace bf
