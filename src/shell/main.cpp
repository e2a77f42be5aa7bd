// Brackenfly: start-up, the window's event loop, and the teardown after it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "brackenfly_version.h"

#include "manager/engine/engine.h"
#include "manager/state/startup.h"
#include "platform/environment.h"
#include "platform/folder_lock.h"
#include "platform/quit_signals.h"
#include "shell/engine_link.h"
#include "shell/panel_window.h"
#include "shell/tray.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long the exit waits for the engine's threads: enough for the discovery thread to
// notice the stop and send its goodbyes, short enough that quitting feels immediate.
constexpr auto THREADS_GRACE = std::chrono::seconds(2);

// Ends the engine within the grace period: the command loop finishes the command it is on,
// and every engine thread (discovery with its goodbyes, readers, accept) lets go of the
// state. False when some thread is still busy at the deadline, for example a connect that
// waits for a silent peer for up to 30 s.
bool end_engine(std::unique_ptr<bf::EngineHandle>& engine, Clock::time_point deadline) {
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  };
  if (!engine->finish_commands(std::max(left(), std::chrono::milliseconds(0)))) return false;
  std::weak_ptr<bf::EngineState> state = engine->shared_state();
  engine.reset();  // stops networking (done already) and joins the finished command loop
  while (!state.expired() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return state.expired();
}

}  // namespace

int main(int argc, char** argv) {
  // The one argument the program answers (packaging and bug reports ask for it); anything
  // else is ignored, as the panel takes no arguments.
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("brackenfly " BF_VERSION);
    return 0;
  }
  bf::TrayActionCell tray_action{0};
  // SIGINT and SIGTERM quit like the tray's Quit, so the goodbyes go out; a second one ends
  // the program at once. Set up before any thread starts; ends before `tray_action` goes.
  auto quit_signals = bf::QuitSignals::watch([&tray_action] {
    tray_action.store(static_cast<std::uint8_t>(bf::TrayAction::Quit));
    bf::wake_panel_window();
  });

  // One program per configuration folder. A folder that cannot be locked at all (read-only,
  // missing) is used without the lock, as start-up uses it without writing.
  const bf::AppPaths paths = bf::app_paths(bf::home_folder());
  std::error_code ignored;
  std::filesystem::create_directories(paths.config_dir, ignored);
  auto folder_lock = bf::lock_folder(paths.config_dir);
  if (!folder_lock && folder_lock.error() == bf::FolderLockError::Held) {
    const std::string line =
        "Brackenfly 已在运行，请从托盘图标打开它 (Brackenfly is already "
        "running: open it from its tray icon; configuration folder " +
        paths.config_dir.string() + ")\n";
    std::fputs(line.c_str(), stderr);
    return 1;
  }

  // Folders, device name, identity, history, first snapshot; every step falls back.
  auto engine = bf::start_engine(bf::create_engine_state(bf::StartupOptions{}));
  auto tray = bf::Tray::start(tray_action);  // null: no tray, the panel works alone

  bf::EngineLink link(*engine);
  const auto gui = bf::run_panel_window(link, tray_action);
  const auto deadline = Clock::now() + THREADS_GRACE;
  // The exit hook has stopped networking already unless the window never ran.
  engine->stop_networking();
  if (!gui) {
    const std::string line = "Brackenfly 启动失败：" + gui.error() + "\n";
    std::fputs(line.c_str(), stderr);
  }
  tray.reset();
  if (!end_engine(engine, deadline)) {
    // A thread still runs and holds the engine: static objects must not be destroyed under
    // it, so the process ends without running their destructors (streams flushed first).
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
  return 0;
}
