#pragma once
// What the frames of a connection mean to the engine: the hello (and the one connection kept
// per peer), texts, offers and answers, the file messages and their data. Also what the end
// of a connection's reader means (connection_end.h). One handler per connection, made for its
// reader (connections/reader.h).
#include <cstdint>
#include <memory>

#include "manager/connections/reader.h"
#include "manager/state/engine_state.h"

namespace bf {

// The engine's FrameHandlerMaker, installed by start_networking.
std::unique_ptr<FrameHandler> make_frame_handler(const std::shared_ptr<EngineState>& engine,
                                                 const std::shared_ptr<Connection>& connection,
                                                 std::uint32_t generation);

}  // namespace bf
