// Brackenfly: start-up, the window's event loop, and the teardown after it.
#include <cstdio>
#include <cstring>
#include <string>

#include "brackenfly_version.h"

#include "manager/engine.h"
#include "manager/startup.h"
#include "shell/engine_link.h"
#include "shell/panel_window.h"
#include "shell/tray.h"

int main(int argc, char** argv) {
  // The one argument the program answers (packaging and bug reports ask for it); anything
  // else is ignored, as the panel takes no arguments.
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("brackenfly " BF_VERSION);
    return 0;
  }
  // Folders, device name, identity, history, first snapshot; every step falls back.
  auto engine = bf::start_engine(bf::create_engine_state(bf::StartupOptions{}));
  bf::TrayActionCell tray_action{0};
  auto tray = bf::Tray::start(tray_action);  // null: no tray, the panel works alone

  bf::EngineLink link(*engine);
  const auto gui = bf::run_panel_window(link, tray_action);
  // The exit hook has stopped networking already unless the window never ran.
  engine->stop_networking();
  if (!gui) {
    const std::string line = "Brackenfly 启动失败：" + gui.error() + "\n";
    std::fputs(line.c_str(), stderr);
  }
  tray.reset();
  engine.reset();
  return 0;
}
