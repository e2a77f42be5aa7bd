#pragma once
// Outbound connections: one detached thread per attempt connects, registers the connection,
// greets the peer and starts its reader.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/state/engine_state.h"
#include "platform/io_error.h"
#include "platform/result.h"
#include "platform/socket.h"

namespace bf {

struct ConnectRequest {
  std::string peer_id;  // also the connection's key
  std::string name;     // shown until the peer's hello names itself
  std::shared_ptr<EngineState> engine;
  std::uint32_t generation = 0;  // of the run that decided to connect
  std::uint16_t port = 0;
  Ipv4Address address{};
};

// The attempt itself, on the calling thread: each address in turn (the last one with a
// 30-second wait), then the connection is registered, the peer shown Connected, greeted and
// read. A failure, refused or not, shows the peer Nearby unless another connection to it is
// live; the error is the last connect's own. A refused peer is not dropped here: it may be
// restarting, and discovery drops it when it stops answering.
// `more_addresses` are tried in order after the request's own address fails. `updates`,
// when given, is asked between dial slices and after each failed address for what is known
// of the peer by then (its announcement on a second link often lands just after the first):
// a new address joins the end, and a silent one being dialed then waits no longer than its
// slice.
using AddressUpdates = std::function<std::vector<Ipv4Address>()>;
Result<void, IoError> connect_to_peer(const ConnectRequest& request,
                                      const std::vector<Ipv4Address>& more_addresses = {},
                                      const AddressUpdates& updates = {});

// A typed "HOST:PORT": a dotted-quad IPv4 host (or "localhost") and a port 1..65535; white
// space around it is allowed.
struct DialAddress {
  Ipv4Address address{};
  std::uint16_t port = 0;
};
std::optional<DialAddress> parse_dial_address(std::string_view text);
// Dials a typed address the way --connect does (the text is the connection's key and name
// until the peer greets), on a connect thread of its own; a failed attempt is said on the
// status line. False when the text is no address or networking is stopped.
bool connect_to_address(const std::shared_ptr<EngineState>& engine, std::string_view text);

}  // namespace bf
