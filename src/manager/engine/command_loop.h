#pragma once
// The command loop: carries out the user's requests one at a time, in the order sent.
#include <memory>

#include "manager/engine/command.h"
#include "manager/state/engine_state.h"

namespace bf {

// Runs until Shutdown or until the channel is closed and drained; then closes the channel so
// later commands are dropped.
void run_command_loop(CommandChannel& channel, std::shared_ptr<EngineState> engine);
// One command; false for Shutdown.
bool execute_command(EngineState& engine, EngineCommand command);

}  // namespace bf
