#include <windows.h>

#include <atomic>
#include <mutex>

#include "platform/quit_signals.h"

namespace bf {

struct QuitSignals::Watcher {
  std::function<void()> on_quit;
  std::atomic<bool> asked{false};
};

namespace {

std::mutex current_mutex;  // guards `current`
std::shared_ptr<QuitSignals::Watcher> current;

BOOL WINAPI on_console_event(DWORD) {
  std::shared_ptr<QuitSignals::Watcher> watcher;
  {
    std::scoped_lock lock(current_mutex);
    watcher = current;
  }
  if (!watcher) return FALSE;
  // Asked twice: let the system's default handler end the process.
  if (watcher->asked.exchange(true)) return FALSE;
  watcher->on_quit();
  return TRUE;
}

}  // namespace

std::unique_ptr<QuitSignals> QuitSignals::watch(std::function<void()> on_quit) {
  auto watcher = std::make_shared<Watcher>();
  watcher->on_quit = std::move(on_quit);
  {
    std::scoped_lock lock(current_mutex);
    current = watcher;
  }
  // The system calls the handler on a thread of its own.
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) return nullptr;
  return std::unique_ptr<QuitSignals>(new QuitSignals(std::move(watcher)));
}

QuitSignals::~QuitSignals() {
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  std::scoped_lock lock(current_mutex);
  current.reset();
}

}  // namespace bf
