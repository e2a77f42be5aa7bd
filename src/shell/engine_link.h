#pragma once
// The panel's view of the running engine: the snapshot, the command channel, and the
// networking calls the panel makes itself (Refresh, and the stop at exit).
#include "manager/engine.h"
#include "ui/panel_services.h"

namespace bf {

class EngineLink : public PanelEngine {
 public:
  // `engine` must outlive the link.
  explicit EngineLink(EngineHandle& engine) : engine_(engine) {}

  EngineSnapshot copy_snapshot() override { return engine_.snapshot(); }
  void send_command(EngineCommand command) override {
    engine_.commands().send_command(std::move(command));
  }
  void refresh_networking() override { engine_.refresh(); }
  void stop_networking() override { engine_.stop_networking(); }
  void set_status_text(std::string text) override {
    bf::set_status_text(engine_.state(), std::move(text));
  }

 private:
  EngineHandle& engine_;
};

}  // namespace bf
