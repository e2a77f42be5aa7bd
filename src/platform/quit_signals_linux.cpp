#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "platform/quit_signals.h"

namespace bf {

struct QuitSignals::Watcher {
  std::function<void()> on_quit;
  std::atomic<bool> stop{false};
  std::thread thread;
};

namespace {

sigset_t quit_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void watch_loop(QuitSignals::Watcher& watcher) {
  const sigset_t set = quit_set();
  bool asked = false;
  // Polled so that the owner can end the watcher without sending itself a signal.
  const timespec step{0, 200'000'000};
  while (!watcher.stop.load()) {
    const int signal = ::sigtimedwait(&set, nullptr, &step);
    if (signal < 0) continue;  // timed out or interrupted
    if (!asked) {
      asked = true;
      watcher.on_quit();
      continue;
    }
    // Asked twice: the orderly way is stuck or too slow for the user. End as the signal's
    // default action would, so the parent sees the signal as the cause.
    ::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
  }
}

}  // namespace

std::unique_ptr<QuitSignals> QuitSignals::watch(std::function<void()> on_quit) {
  const sigset_t set = quit_set();
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return nullptr;
  auto watcher = std::make_shared<Watcher>();
  watcher->on_quit = std::move(on_quit);
  try {
    watcher->thread = std::thread([watcher] { watch_loop(*watcher); });
  } catch (...) {
    // Without a watcher the signals keep their usual meaning.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return nullptr;
  }
  return std::unique_ptr<QuitSignals>(new QuitSignals(std::move(watcher)));
}

QuitSignals::~QuitSignals() {
  watcher_->stop.store(true);
  if (watcher_->thread.joinable()) watcher_->thread.join();
}

}  // namespace bf
