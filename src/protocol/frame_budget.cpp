/*
 * Counts bytes against a shared limit; take waits until give_back has freed enough room.
 */
#include "protocol/frame_budget.h"

#include <algorithm>

namespace bf {

void FrameBudget::set_limit(std::size_t limit) {
  std::scoped_lock lock(mutex_);
  limit_ = limit;
}

FrameBudget::Taken FrameBudget::take(std::size_t bytes, Clock::time_point deadline,
                                     const std::function<bool()>& give_up) {
  constexpr auto POLL = std::chrono::milliseconds(100);
  std::unique_lock lock(mutex_);
  if (bytes > limit_) return Taken::NeverFits;
  // The min stops the subtraction from wrapping when set_limit went below used_: limit 100 with
  // 120 used leaves 0.
  while (limit_ - std::min(used_, limit_) < bytes) {
    const auto now = Clock::now();
    if (now >= deadline) return Taken::TimedOut;
    given_back_.wait_for(lock, std::min<Clock::duration>(POLL, deadline - now));
    if (give_up) {
      // give_up runs unlocked, so it may take other locks; the loop then checks the room afresh.
      lock.unlock();
      const bool stop = give_up();
      lock.lock();
      if (stop) return Taken::GaveUp;
    }
  }
  used_ += bytes;
  return Taken::Yes;
}

void FrameBudget::give_back(std::size_t bytes) {
  {
    std::scoped_lock lock(mutex_);
    used_ -= std::min(bytes, used_);
  }
  given_back_.notify_all();
}

std::size_t FrameBudget::in_use() const {
  std::scoped_lock lock(mutex_);
  return used_;
}

}  // namespace bf
