#pragma once
// The reader thread of a connection: reads frames for as long as the connection and its run
// live, greets the peer, stores texts and hands file messages to the transfer code.
#include <cstdint>
#include <memory>

#include "manager/engine_state.h"

namespace bf {

// Starts the connection's one reader thread, detached.
void start_reader(std::shared_ptr<Connection> connection, std::shared_ptr<EngineState> engine,
                  std::uint32_t generation);

}  // namespace bf
