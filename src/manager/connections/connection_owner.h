#pragma once
// The one owner of every connection's place in the engine: connections enter the table, are
// displaced by a newer one to the same peer, leave it when they end, and are closed by a stop
// or a disconnect only here. A connection is always named by its object (or its id), never by
// its key: a newer connection to the same peer or address carries the same key.
//
// What a connection's end means for its transfers and its peer is decided above this layer,
// by whoever handles the reader's end (see reader.h); this owner only keeps the table true.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "manager/state/engine_state.h"

namespace bf {

// Inbound connections are keyed by this and a UUID; outbound ones by the dialed peer's id.
inline constexpr std::string_view INBOUND_KEY_PREFIX = "incoming-";

// Byte-wise as unsigned bytes over the common length; on an equal prefix the shorter id
// sorts first. True only when `mine` sorts strictly before `theirs`.
bool id_sorts_first(std::string_view mine, std::string_view theirs);

// Two connections to one peer (a reconnect, or both sides dialing at once): whether the newer
// one, whose hello just arrived, stays and the older one goes. When one was dialed by each
// side, both sides keep the one dialed by the smaller id, so they settle on the same
// connection whatever order their hellos arrive in; otherwise the newer one stays. Keys tell
// the dialer: inbound connections are keyed "incoming-…".
bool newer_connection_wins(std::string_view own_id, std::string_view peer_id,
                           std::string_view newer_key, std::string_view older_key);

// Registers a new connection unless the run it was made for is over; false then (the
// connection is closed). A connection under the same key stays until a hello settles which
// of the two is kept.
bool insert_connection(EngineState& engine, const std::shared_ptr<Connection>& connection,
                       std::uint32_t generation);

// `connection`'s hello named `peer_id`: of it and every other connection to that peer one
// stays (newer_connection_wins). The others are closed and leave the table; their readers end
// them as closed here. The one that stays takes `peer_id` as its learned id and counts as
// greeted. False when `connection` itself is the one that went.
bool settle_duplicate_connections(EngineState& engine, Connection& connection,
                                  std::string_view peer_id);

// `connection` (this object, whatever holds its key now) leaves the table and is closed.
void remove_connection(EngineState& engine, const Connection& connection);

// Closes every connection keyed by this id or whose hello carried it, and takes it out of the
// table; its reader then ends it as closed here.
void disconnect_connections(EngineState& engine, std::string_view peer_id);

// The end of a run: every connection closed, the table empty.
void close_all_connections(EngineState& engine);

// The connection with this id while it is in the table; null otherwise.
std::shared_ptr<Connection> find_connection(const EngineState& engine, ConnectionId id);

// Every connection in the table, for work done outside its lock.
std::vector<std::shared_ptr<Connection>> all_connections(const EngineState& engine);

}  // namespace bf
