#pragma once
// One budget of memory for the large control frames of every connection of an engine: a peer,
// or a crowd of peers, can make the engine hold at most this much for them at once, however
// many connections they open.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace bf {

inline constexpr std::size_t CONTROL_FRAME_BUDGET_BYTES = 64 * 1024 * 1024;

class FrameBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FrameBudget(std::size_t limit = CONTROL_FRAME_BUDGET_BYTES) : limit_(limit) {}
  FrameBudget(const FrameBudget&) = delete;
  FrameBudget& operator=(const FrameBudget&) = delete;

  // Before the engine runs; tests make it small.
  void set_limit(std::size_t limit);

  enum class Taken { Yes, NeverFits, TimedOut, GaveUp };
  // Takes `bytes`. While others hold too much of it, waits for them to give theirs back until
  // `deadline`, asking `give_up` every 100 ms (a closed connection stops waiting). More than the
  // whole budget is refused at once.
  Taken take(std::size_t bytes, Clock::time_point deadline, const std::function<bool()>& give_up);
  void give_back(std::size_t bytes);
  std::size_t in_use() const;

 private:
  mutable std::mutex mutex_;  // guards limit_ and used_; a leaf, taken alone
  std::condition_variable given_back_;
  std::size_t limit_;
  std::size_t used_ = 0;
};

}  // namespace bf
