#pragma once
// The whole engine as the panel and the command-line tool hold it: the state, the command
// loop thread and the networking run.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "manager/engine/command.h"
#include "manager/state/engine_state.h"

namespace bf {

class EngineHandle {
 public:
  // Starts the command loop; networking is started by `start`.
  explicit EngineHandle(std::shared_ptr<EngineState> engine);
  // shutdown().
  ~EngineHandle();
  EngineHandle(const EngineHandle&) = delete;
  EngineHandle& operator=(const EngineHandle&) = delete;

  EngineState& state() { return *engine_; }
  const std::shared_ptr<EngineState>& shared_state() const { return engine_; }
  // Any thread may send; never blocks.
  CommandSink& commands() { return *channel_; }
  EngineSnapshot snapshot() const { return copy_snapshot(*engine_); }

  void start_networking();
  void stop_networking();
  // The panel's Refresh: a new run on a new port, transfers kept.
  void refresh();
  // Lets the command loop finish every command sent so far, then end, and waits for the
  // messages they queued to be written; false when that takes longer than `timeout`.
  // Networking stays up meanwhile, so those commands can still send.
  bool finish_commands(std::chrono::milliseconds timeout);
  // Shutdown to the command loop, stop_networking, then waits for the loop to finish the
  // command it is on. Idempotent.
  void shutdown();

 private:
  std::shared_ptr<EngineState> engine_;
  std::shared_ptr<CommandChannel> channel_;
  std::thread command_loop_;

  struct LoopEnd {
    std::mutex mutex;  // guards `ended`
    std::condition_variable changed;
    bool ended = false;
  };
  std::shared_ptr<LoopEnd> loop_end_ = std::make_shared<LoopEnd>();
};

// The engine of a program run: command loop, then networking.
std::unique_ptr<EngineHandle> start_engine(std::shared_ptr<EngineState> engine);

}  // namespace bf
