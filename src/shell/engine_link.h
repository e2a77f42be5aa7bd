#pragma once
// The panel's view of the running engine: the snapshot, the command channel, and the
// networking calls the panel makes itself (Refresh, and the stop at exit).
#include <string>
#include <vector>

#include "manager/peers/connect.h"
#include "manager/engine/engine.h"
#include "manager/peers/local_addresses.h"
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
  std::vector<std::string> own_addresses() override {
    std::vector<std::string> texts;
    for (const auto& a : local_ipv4_addresses()) {
      texts.push_back(std::to_string(a[0]) + "." + std::to_string(a[1]) + "." +
                      std::to_string(a[2]) + "." + std::to_string(a[3]));
    }
    return texts;
  }
  std::uint16_t listening_port() override { return engine_.state().listen_port.load(); }
  bool connect_to_address(const std::string& text) override {
    return bf::connect_to_address(engine_.shared_state(), text);
  }

 private:
  EngineHandle& engine_;
};

}  // namespace bf
