// Brackenfly: start-up, the window's event loop, and the teardown after it.
#include <cstdio>
#include <memory>
#include <string>

#include "manager/command.h"
#include "manager/startup.h"
#include "shell/panel_window.h"
#include "shell/tray.h"

namespace {

// Until the engine's command loop and networking are wired in, the panel shows the state
// that start-up loaded and its commands wait in the channel.
class StartupStateLink : public bf::PanelEngine {
 public:
  explicit StartupStateLink(std::shared_ptr<bf::EngineState> state) : state_(std::move(state)) {}
  bf::EngineSnapshot copy_snapshot() override { return bf::copy_snapshot(*state_); }
  void send_command(bf::EngineCommand command) override {
    channel_.send_command(std::move(command));
  }
  void refresh_networking() override {}
  void stop_networking() override {}
  void set_status_text(std::string text) override { bf::set_status_text(*state_, std::move(text)); }

 private:
  std::shared_ptr<bf::EngineState> state_;
  bf::CommandChannel channel_;
};

}  // namespace

int main() {
  StartupStateLink link(bf::create_engine_state(bf::StartupOptions{}));
  bf::TrayActionCell tray_action{0};
  auto tray = bf::Tray::start(tray_action);  // null: no tray, the panel works alone
  const auto gui = bf::run_panel_window(link, tray_action);
  if (!gui) {
    const std::string line = "Brackenfly 启动失败：" + gui.error() + "\n";
    std::fputs(line.c_str(), stderr);
  }
  tray.reset();
  return 0;
}
