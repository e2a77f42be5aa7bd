#include "manager/discovery.h"

// Stands in until discovery lands: the run has no announcement and finds no one by itself.
namespace bf {

void start_discovery_thread(std::shared_ptr<EngineState>, std::uint32_t, std::uint16_t) {}

}  // namespace bf
