/*
 * Passes commands from sending threads to the receiving loop through a locked queue and a
 * condition variable.
 */
#include "manager/engine/command.h"

namespace bf {

void CommandChannel::send_command(EngineCommand command) {
  {
    std::scoped_lock lock(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(command));
  }
  ready_.notify_one();
}

std::optional<EngineCommand> CommandChannel::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  // Closing alone does not end the stream: commands queued before it are still handed out.
  if (queue_.empty()) return std::nullopt;
  EngineCommand command = std::move(queue_.front());
  queue_.pop_front();
  return command;
}

void CommandChannel::close() {
  {
    std::scoped_lock lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

}  // namespace bf
