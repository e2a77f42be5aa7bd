/*
 * Ties the command loop's thread to the handle that owns it, and runs networking beside it.
 * finish_commands and shutdown both end the loop by queueing Shutdown, so commands sent earlier
 * run first. The thread holds its own shared pointers to the channel, the state and the end flag;
 * finish_commands waits on that flag because a join has no time limit.
 */
#include "manager/engine/engine.h"

#include <shared_mutex>
#include <vector>

#include "manager/connections/connection.h"
#include "manager/connections/connection_owner.h"
#include "manager/engine/command_loop.h"
#include "manager/engine/networking.h"
#include "manager/state/spawn.h"

namespace bf {

EngineHandle::EngineHandle(std::shared_ptr<EngineState> engine)
    : engine_(std::move(engine)), channel_(std::make_shared<CommandChannel>()) {
  command_loop_ = spawn_joinable([channel = channel_, engine = engine_, end = loop_end_] {
    run_command_loop(*channel, engine);
    {
      std::scoped_lock lock(end->mutex);
      end->ended = true;
    }
    end->changed.notify_all();
  });
}

EngineHandle::~EngineHandle() {
  shutdown();
}

void EngineHandle::start_networking() {
  bf::start_networking(engine_);
}

void EngineHandle::stop_networking() {
  bf::stop_networking(*engine_);
}

void EngineHandle::refresh() {
  stop_networking();
  start_networking();
}

bool EngineHandle::finish_commands(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  channel_->send_command(Shutdown{});
  {
    std::unique_lock lock(loop_end_->mutex);
    if (!loop_end_->changed.wait_until(lock, deadline, [&] { return loop_end_->ended; })) {
      return false;
    }
  }
  // Commands only queue their messages; they are done when the messages are on the wire.
  bool all_written = true;
  // The connections share the one deadline; one that has closed does not make the result false.
  for (const auto& connection : all_connections(*engine_)) {
    if (!connection->wait_control_written(deadline) && !connection->is_closed()) {
      all_written = false;
    }
  }
  return all_written;
}

void EngineHandle::shutdown() {
  channel_->send_command(Shutdown{});
  stop_networking();
  // On a second call the thread is already joined, so joinable() is false and the join is skipped.
  if (command_loop_.joinable()) command_loop_.join();
}

std::unique_ptr<EngineHandle> start_engine(std::shared_ptr<EngineState> engine) {
  auto handle = std::make_unique<EngineHandle>(std::move(engine));
  handle->start_networking();
  return handle;
}

}  // namespace bf
