#pragma once
// Outbound connections: one detached thread per attempt connects, registers the connection,
// greets the peer and starts its reader.
#include <cstdint>
#include <memory>
#include <string>

#include "manager/engine_state.h"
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

// Starts the attempt on its own detached thread.
void start_connect_thread(ConnectRequest request);
// The attempt itself, on the calling thread: 30-second connect, then the connection is
// registered, the peer shown Connected, greeted and read. A refused peer is removed from the
// list; any other failure returns it to Nearby. The error is the connect's own.
Result<void, IoError> connect_to_peer(const ConnectRequest& request);

}  // namespace bf
