#pragma once
// The system's requests to end the program (SIGINT and SIGTERM; on Windows the console's
// Ctrl+C, close, log-off and shut-down events), turned into one call on a thread of the
// watcher's own, so the program can quit the orderly way instead of being killed.
#include <functional>
#include <memory>

namespace bf {

class QuitSignals {
 public:
  // Call before any other thread is started: on Linux the signals are blocked for every
  // thread started later, and only the watcher takes them. The first request calls
  // `on_quit` on the watcher's thread; a second request ends the process at once, the way
  // the signal would have without the watcher. Null when the watcher cannot start.
  static std::unique_ptr<QuitSignals> watch(std::function<void()> on_quit);
  // Stops watching (within a fraction of a second) and joins the watcher.
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  struct Watcher;

 private:
  explicit QuitSignals(std::shared_ptr<Watcher> watcher) : watcher_(std::move(watcher)) {}
  std::shared_ptr<Watcher> watcher_;
};

}  // namespace bf
