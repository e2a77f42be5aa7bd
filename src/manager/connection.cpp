/*
 * Carries outgoing frames and a queue of accepted files over one socket, and lets another thread
 * end both. Writing and shutting down use separate handles to the same socket under separate
 * locks, so close() need not wait for a write in progress. Closing also wakes the threads waiting
 * on the queue; files still in it stay there until take_unsent() collects them.
 */
#include "manager/connection.h"

#include <cstring>
#include <iterator>
#include <mutex>

namespace bf {

namespace {
constexpr std::size_t WRITER_BUFFER = 8192;
}

Connection::Connection(std::string key, Socket writer_socket, Socket control_socket)
    : key_(std::move(key)),
      writer_socket_(std::move(writer_socket)),
      control_socket_(std::move(control_socket)) {
  writer_buffer_.reserve(WRITER_BUFFER);
}

Connection::~Connection() = default;

std::string Connection::learned_peer_id() const {
  std::shared_lock lock(learned_peer_id_mutex_);
  return learned_peer_id_;
}
void Connection::set_learned_peer_id(std::string id) {
  std::unique_lock lock(learned_peer_id_mutex_);
  learned_peer_id_ = std::move(id);
}
std::string Connection::display_name() const {
  std::shared_lock lock(display_name_mutex_);
  return display_name_;
}
void Connection::set_display_name(std::string name) {
  std::unique_lock lock(display_name_mutex_);
  display_name_ = std::move(name);
}
std::string Connection::peer_key() const {
  std::shared_lock lock(peer_key_mutex_);
  return peer_key_;
}
void Connection::set_peer_key(std::string key) {
  std::unique_lock lock(peer_key_mutex_);
  peer_key_ = std::move(key);
}

Result<void, IoError> Connection::send_frame(std::span<const std::uint8_t> frame) {
  // This catches a connection closed earlier; one closed after this check shows up as an error
  // from the write instead.
  if (closed_.load()) return fail(IoError{0, "连接已断开"});
  std::scoped_lock lock(writer_mutex_);
  // Small frames are gathered in the buffer and go out in one write; large ones go straight
  // to the socket after whatever was buffered. The buffer is always empty between frames.
  if (frame.size() <= WRITER_BUFFER - writer_buffer_.size()) {
    writer_buffer_.insert(writer_buffer_.end(), frame.begin(), frame.end());
    auto result = write_all(writer_socket_, writer_buffer_.data(), writer_buffer_.size());
    // Cleared after a failed write too, so that leftover bytes never go out ahead of the next
    // frame.
    writer_buffer_.clear();
    return result;
  }
  if (!writer_buffer_.empty()) {
    auto flushed = write_all(writer_socket_, writer_buffer_.data(), writer_buffer_.size());
    writer_buffer_.clear();
    if (!flushed) return flushed;
  }
  return write_all(writer_socket_, frame.data(), frame.size());
}

void Connection::close() {
  // The exchange lets exactly one caller through, even when several threads close at once.
  if (closed_.exchange(true)) return;
  {
    // Taking writer_mutex_ here instead would block behind a stalled write, the very thing the
    // shutdown has to end.
    std::scoped_lock lock(control_mutex_);
    shutdown_both(control_socket_);
  }
  {
    // Setting the flag under the queue's lock keeps a waiter from testing its condition, missing
    // the change and then sleeping through the notification.
    std::scoped_lock lock(send_queue_mutex_);
    send_queue_closed_ = true;
  }
  send_queue_ready_.notify_all();
}

Result<Socket, IoError> Connection::duplicate_handle() {
  std::scoped_lock lock(control_mutex_);
  return duplicate_socket(control_socket_);
}

bool Connection::queue_send(OutgoingOffer offer, bool& start_sender) {
  std::scoped_lock lock(send_queue_mutex_);
  start_sender = false;
  if (send_queue_closed_) return false;
  send_queue_.push_back(std::move(offer));
  // Read and set under one lock, so two threads queueing at once cannot both be told to start the
  // sender.
  start_sender = !sender_started_;
  sender_started_ = true;
  send_queue_ready_.notify_one();
  return true;
}

std::optional<OutgoingOffer> Connection::next_send() {
  std::unique_lock lock(send_queue_mutex_);
  send_queue_ready_.wait(lock, [this] { return send_queue_closed_ || !send_queue_.empty(); });
  // Closing takes priority over queued files: with three still waiting, this returns nullopt and
  // leaves them for take_unsent().
  if (send_queue_closed_) return std::nullopt;
  OutgoingOffer offer = std::move(send_queue_.front());
  send_queue_.pop_front();
  return offer;
}

void Connection::wait_closed() {
  std::unique_lock lock(send_queue_mutex_);
  send_queue_ready_.wait(lock, [this] { return send_queue_closed_; });
}

std::vector<OutgoingOffer> Connection::take_unsent() {
  std::scoped_lock lock(send_queue_mutex_);
  // Refusing new files and emptying the queue happen under one lock, so no offer can be added
  // after the collection and be forgotten.
  send_queue_closed_ = true;
  std::vector<OutgoingOffer> unsent(std::make_move_iterator(send_queue_.begin()),
                                    std::make_move_iterator(send_queue_.end()));
  send_queue_.clear();
  return unsent;
}

Result<std::shared_ptr<Connection>, IoError> make_connection(std::string key, Socket socket) {
  // Both handles refer to the same connection, which is why a shutdown through the control handle
  // also stops the writer.
  auto control = duplicate_socket(socket);
  if (!control) return fail(control.error());  // `socket` closes as it goes out of scope
  return std::make_shared<Connection>(std::move(key), std::move(socket), std::move(*control));
}

}  // namespace bf
