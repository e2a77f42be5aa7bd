#pragma once
// Networking runs: the listener and its accept thread, the connections' reader threads, and
// the discovery thread, all tied to one generation. stop_networking is in engine_state.h.
#include <memory>

#include "manager/connections/connection_owner.h"
#include "manager/connections/listener.h"
#include "manager/state/engine_state.h"

namespace bf {

// Starts a run: listener on engine.requested_port, else on a system-chosen IPv4 port (either
// way in engine.listen_port), the accept thread and, when enabled, discovery. Does nothing
// while a run is on; failures (a requested port in use) are silent and leave networking
// stopped.
void start_networking(std::shared_ptr<EngineState> engine);

}  // namespace bf
