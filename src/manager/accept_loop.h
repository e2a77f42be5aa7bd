#pragma once
// The accept thread of one networking run.
#include <cstdint>
#include <memory>

#include "manager/engine_state.h"
#include "platform/socket.h"

namespace bf {

// Accepts for as long as the listener lives and the run is current: a failed accept (no
// descriptors or memory left, a connection aborted) is said once on standard error and tried
// again after a pause (ACCEPT_RETRY_FIRST_PAUSE, doubling up to ACCEPT_RETRY_LONGEST_PAUSE),
// never ending the loop. Each accepted connection is admitted (admission.h), registered,
// greeted and given its reader.
void run_accept_loop(Socket listener, std::shared_ptr<EngineState> engine,
                     std::uint32_t generation);

inline constexpr std::chrono::milliseconds ACCEPT_RETRY_FIRST_PAUSE{100};
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_LONGEST_PAUSE{1000};

}  // namespace bf
