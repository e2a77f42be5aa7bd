#pragma once
// The discovery thread of a networking run: announces this installation over DNS-SD, browses
// for others and hands resolved peers to the connect decision.
#include <cstdint>
#include <memory>

#include "manager/state/engine_state.h"

namespace bf {

// Started by start_networking when engine.discovery_enabled; ends with its generation.
void start_discovery_thread(std::shared_ptr<EngineState> engine, std::uint32_t generation,
                            std::uint16_t port);

}  // namespace bf
