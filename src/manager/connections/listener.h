#pragma once
// The listener of a networking run: its accept thread registers, greets and starts reading
// every inbound connection. Also the hello, which every connection starts with.
#include <chrono>
#include <cstdint>
#include <memory>

#include "manager/state/engine_state.h"
#include "platform/socket.h"

namespace bf {

// After a failed accept (no descriptors or memory left, a connection aborted) the accept thread
// says so once on standard error and tries again after a pause, from the first doubling up to
// the longest; only a listener that is gone ends it.
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_FIRST_PAUSE{100};
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_LONGEST_PAUSE{1000};

// Starts the accept thread of the run numbered `generation` on `listener`, detached; it ends
// once the run is over (stop_networking shuts the listener down).
void start_accepting(Socket listener, std::shared_ptr<EngineState> engine,
                     std::uint32_t generation);

// The hello every connection starts with, sent by whichever side made the connection object.
// Failures are ignored: the reader notices a dead connection.
void send_hello(EngineState& engine, Connection& connection);

}  // namespace bf
