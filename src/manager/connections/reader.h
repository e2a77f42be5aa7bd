#pragma once
// The reader thread of a connection: reads frames for as long as the connection and its run
// live, within the hello and frame time limits. What a frame means, and what the reader's end
// means for transfers and peers, is decided above this layer: each reader hands its frames to
// a handler made for its connection by the engine's `make_frame_handler`.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "manager/state/engine_state.h"

namespace bf {

// How a reader ended: quietly (its run is over, or the connection was closed on this side), or
// with the connection lost for a reason.
struct ReaderEnd {
  bool lost = false;
  std::string reason;
};

// One connection's frames, handled in order on its reader thread.
class FrameHandler {
 public:
  virtual ~FrameHandler() = default;
  // One frame's payload (never empty); a reason when the frame must end the connection.
  virtual std::optional<std::string> on_frame(std::span<const std::uint8_t> payload) = 0;
  // Once, after the reader ended and closed the connection.
  virtual void on_end(const ReaderEnd& end) = 0;
};

// Starts the connection's one reader thread, detached. Without a handler maker (no run was
// ever started) the connection is closed instead.
void start_reader(std::shared_ptr<Connection> connection, std::shared_ptr<EngineState> engine,
                  std::uint32_t generation);

}  // namespace bf
