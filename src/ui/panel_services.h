#pragma once
// What the panel reaches outside itself: the engine and the window it is drawn in. The
// application wires the real engine and window; tests use fakes.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "manager/engine/command.h"
#include "manager/state/engine_state.h"

namespace bf {

class PanelEngine {
 public:
  virtual ~PanelEngine() = default;
  // A complete copy of the published snapshot (the snapshot lock is held only for the copy).
  virtual EngineSnapshot copy_snapshot() = 0;
  virtual void send_command(EngineCommand command) = 0;
  // Stops networking and starts it afresh, on the calling (GUI) thread.
  virtual void refresh_networking() = 0;
  virtual void stop_networking() = 0;
  virtual void set_status_text(std::string text) = 0;
  // This device's IPv4 addresses and listening port (0 while networking is stopped), for a
  // user whose network blocks discovery.
  virtual std::vector<std::string> own_addresses() { return {}; }
  virtual std::uint16_t listening_port() { return 0; }
  // Dials "HOST:PORT" the way the command line's --connect does, without waiting for it;
  // false when the text is no such address.
  virtual bool connect_to_address(const std::string&) { return false; }
};

class PanelWindow {
 public:
  virtual ~PanelWindow() = default;
  virtual void set_visible(bool visible) = 0;
  // The event loop ends after the current frame.
  virtual void close() = 0;
  // The next frame comes at the latest after `delay`, even without input.
  virtual void request_frame_within(std::chrono::milliseconds delay) = 0;
};

}  // namespace bf
