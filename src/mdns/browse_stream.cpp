/*
 * Hands events from a producing thread to one blocking reader through a bounded queue, with a
 * handle that ties the queue to the reader's lifetime. push and pop meet under one mutex and a
 * condition variable. close lets the reader drain what is queued, while abandon, called when the
 * handle is destroyed or assigned over, discards it at once; the producer learns of that through
 * abandoned().
 */
#include "mdns/browse_stream.h"

#include <algorithm>

namespace bf::mdns {

void EventQueue::push(BrowseEvent event) {
  {
    std::scoped_lock lock(mutex_);
    if (closed_) return;
    if (events_.size() >= CAPACITY) {
      // Full (a flood of instances, or a slow consumer): a Found event carries least, as the
      // instance's Resolved event brings all of it. Dropping the newest event instead could
      // lose a real peer's resolution for good.
      auto found = events_.end();
      // The count spares a scan when no Found event is queued, so each path that adds or removes
      // one must keep it exact.
      if (found_count_ > 0) {
        found = std::find_if(events_.begin(), events_.end(),
                             [](const BrowseEvent& e) { return e.kind == BrowseEventKind::Found; });
      }
      if (found != events_.end()) {
        events_.erase(found);
        --found_count_;
      } else if (event.kind == BrowseEventKind::Found) {
        return;
      } else {
        events_.pop_front();
      }
    }
    if (event.kind == BrowseEventKind::Found) ++found_count_;
    events_.push_back(std::move(event));
  }
  changed_.notify_all();
}

void EventQueue::close() {
  {
    std::scoped_lock lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::optional<BrowseEvent> EventQueue::pop(std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock lock(mutex_);
  auto ready = [&] { return !events_.empty() || closed_; };
  if (timeout) {
    // False means the time ran out with the queue still empty and open.
    if (!changed_.wait_for(lock, *timeout, ready)) return std::nullopt;
  } else {
    changed_.wait(lock, ready);
  }
  // Ready but empty means closed, so this is the end of the stream.
  if (events_.empty()) return std::nullopt;
  BrowseEvent event = std::move(events_.front());
  events_.pop_front();
  if (event.kind == BrowseEventKind::Found) --found_count_;
  return event;
}

bool EventQueue::ended() const {
  std::scoped_lock lock(mutex_);
  return closed_ && events_.empty();
}

void EventQueue::abandon() {
  std::scoped_lock lock(mutex_);
  abandoned_ = true;
  closed_ = true;
  events_.clear();
  found_count_ = 0;
}

bool EventQueue::abandoned() const {
  std::scoped_lock lock(mutex_);
  return abandoned_;
}

BrowseStream& BrowseStream::operator=(BrowseStream&& other) noexcept {
  if (this != &other) {
    // Must come before the pointer is replaced, or the old queue's producer would never see that
    // its reader left.
    if (queue_) queue_->abandon();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

BrowseStream::~BrowseStream() {
  // A moved-from handle holds no queue and abandons nothing.
  if (queue_) queue_->abandon();
}

std::optional<BrowseEvent> BrowseStream::next() {
  if (!queue_) return std::nullopt;
  return queue_->pop(std::nullopt);
}

std::optional<BrowseEvent> BrowseStream::next_for(std::chrono::milliseconds timeout) {
  if (!queue_) return std::nullopt;
  return queue_->pop(timeout);
}

bool BrowseStream::ended() const {
  return !queue_ || queue_->ended();
}

}  // namespace bf::mdns
