#pragma once
// A browse's events, delivered to one consumer as a blocking stream.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "mdns/service.h"

namespace bf::mdns {

// Shared by the responder's worker (the producer) and the stream's consumer.
class EventQueue {
 public:
  // A consumer that stopped reading must not make the worker grow without bound.
  static constexpr std::size_t CAPACITY = 4096;

  // Dropped once closed. When full, room is made by dropping the oldest Found event, else
  // the new event if it is a Found one, else the oldest event.
  void push(BrowseEvent event);
  void close();  // the consumer sees the end after the queued events
  // Waits until an event, the end, or the timeout (none: wait for one of the first two).
  std::optional<BrowseEvent> pop(std::optional<std::chrono::milliseconds> timeout);
  bool ended() const;  // closed and drained
  void abandon();      // the consumer has gone; the worker drops the browse
  bool abandoned() const;

 private:
  mutable std::mutex mutex_;  // guards events_, found_count_, closed_ and abandoned_
  std::condition_variable changed_;
  std::deque<BrowseEvent> events_;
  std::size_t found_count_ = 0;  // Found events in events_
  bool closed_ = false;
  bool abandoned_ = false;
};

// Move-only handle for the one consumer. Destroying it ends the browse.
class BrowseStream {
 public:
  explicit BrowseStream(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}
  BrowseStream(BrowseStream&&) noexcept = default;
  BrowseStream& operator=(BrowseStream&& other) noexcept;
  BrowseStream(const BrowseStream&) = delete;
  BrowseStream& operator=(const BrowseStream&) = delete;
  ~BrowseStream();

  // Blocks until the next event; nothing once the stream has ended. The stream ends at the
  // latest when the responder is released.
  std::optional<BrowseEvent> next();
  // As next, but gives up after `timeout`; ended() tells a timeout from the end.
  std::optional<BrowseEvent> next_for(std::chrono::milliseconds timeout);
  bool ended() const;

 private:
  std::shared_ptr<EventQueue> queue_;
};

}  // namespace bf::mdns
