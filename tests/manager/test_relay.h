#pragma once
// A relay between a dialing engine and a listening one on 127.0.0.1: it keeps every byte that
// passes each way, can strip the capability list from each side's hello (as an attacker in
// the middle might), and can hold back the dialer's bytes once a budget is spent (a sender's
// stream stops mid-file, part of it delivered, for as long as a test needs).
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/socket.h"
#include "protocol/control_message.h"
#include "protocol/frame.h"

namespace bf::test {

// Reads one whole frame (length prefix and payload) from a socket; empty at end of stream.
inline Bytes read_frame(const Socket& socket) {
  Bytes frame(4);
  auto exact = [&](std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      auto n = read_some(socket, data, size);
      if (!n || *n == 0) return false;
      data += *n;
      size -= *n;
    }
    return true;
  };
  if (!exact(frame.data(), 4)) return {};
  const std::size_t length = (std::size_t{frame[0]} << 24) | (std::size_t{frame[1]} << 16) |
                             (std::size_t{frame[2]} << 8) | frame[3];
  if (length > MAX_FRAME_PAYLOAD) return {};
  frame.resize(4 + length);
  if (!exact(frame.data() + 4, length)) return {};
  return frame;
}

class Relay {
 public:
  explicit Relay(std::uint16_t target, bool strip_caps = false)
      : target_(target), strip_(strip_caps) {
    auto listener = listen_tcp_any_ipv4(0);
    EXPECT_TRUE(listener.ok());
    listener_ = std::move(*listener);
    port_ = *local_port(listener_);
    accept_thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    release();
    // The accept thread sets the two sockets and starts the pumps: it is done before they are
    // looked at.
    shutdown_both(listener_);
    accept_thread_.join();
    for (Socket* s : {&dialer_, &listener_side_}) shutdown_both(*s);
    for (auto& t : pumps_) t.join();
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t port() const { return port_; }
  // What went from the dialer to the listener (0) or back (1).
  Bytes recorded(int direction) {
    std::scoped_lock lock(mutex_);
    return recorded_[direction];
  }
  // From now on at most `bytes` more go from the dialer onward, until release().
  void hold_after(std::size_t bytes) {
    std::scoped_lock lock(mutex_);
    budget_ = bytes;
  }
  void release() {
    std::scoped_lock lock(mutex_);
    budget_.reset();
    changed_.notify_all();
  }

 private:
  void run() {
    auto accepted = accept_connection(listener_);
    if (!accepted) return;
    auto onward = connect_tcp({127, 0, 0, 1}, target_, std::chrono::seconds(5));
    if (!onward) return;
    dialer_ = std::move(*accepted);
    listener_side_ = std::move(*onward);
    pumps_.emplace_back([this] { pump(dialer_, listener_side_, 0); });
    pumps_.emplace_back([this] { pump(listener_side_, dialer_, 1); });
  }
  void pump(const Socket& from, const Socket& to, int direction) {
    Bytes hello = read_frame(from);
    if (hello.empty()) return;
    if (strip_) {
      auto message = decode_control(std::span(hello).subspan(4));
      if (message) {
        message->erase(wire::CAPS);
        auto again = encode_control_frame(*message);
        if (again) hello = std::move(*again);
      }
    }
    forward(to, hello.data(), hello.size(), direction);
    std::uint8_t buffer[65536];
    for (;;) {
      std::size_t want = sizeof buffer;
      if (direction == 0) {
        std::unique_lock lock(mutex_);
        // Bounded: the destructor releases the gate before it shuts the sockets down.
        changed_.wait(lock, [&] { return !budget_ || *budget_ > 0; });
        if (budget_) want = std::min(want, *budget_);
      }
      auto n = read_some(from, buffer, want);
      if (!n || *n == 0) break;
      forward(to, buffer, *n, direction);
    }
    shutdown_both(to);
  }
  void forward(const Socket& to, const std::uint8_t* data, std::size_t size, int direction) {
    {
      std::scoped_lock lock(mutex_);
      recorded_[direction].insert(recorded_[direction].end(), data, data + size);
      if (direction == 0 && budget_) *budget_ -= std::min(*budget_, size);
    }
    (void)write_all(to, data, size);
  }

  std::uint16_t target_;
  bool strip_;
  Socket listener_;
  std::uint16_t port_ = 0;
  Socket dialer_;
  Socket listener_side_;
  std::thread accept_thread_;
  std::vector<std::thread> pumps_;
  std::mutex mutex_;  // guards recorded_ and budget_
  std::condition_variable changed_;
  Bytes recorded_[2];
  std::optional<std::size_t> budget_;
};

}  // namespace bf::test
