/*
 * Lets many threads send to one peer: frames go into a control or a stream queue, and one detached
 * writer thread, started by the first frame, writes them out. Until open_transport runs, only the
 * greeting gets past frame_ready. A separate queue hands accepted files to a sender thread through
 * next_send, while cancel_send pulls a file out or marks the one being streamed. close() shuts the
 * socket down and wakes the waiters of both queues. No method here holds two of the mutexes at
 * once.
 */
#include "manager/connections/connection.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <mutex>

#include "manager/connections/connection_owner.h"
#include "manager/state/spawn.h"

namespace bf {

namespace {
// Frames of the file being streamed that may wait in the queue: enough to keep the socket
// busy while the next chunk is read, little enough that a stalled peer holds little memory.
constexpr std::size_t MAX_QUEUED_STREAM_FRAMES = 8;
// How often a blocked write looks at the clock.
constexpr std::chrono::milliseconds WRITE_SLICE{1000};
// Trivially destructible, so detached threads may still make connections while the process ends.
std::atomic<ConnectionId> next_connection_id{1};
}  // namespace

Connection::Connection(std::string key, Socket writer_socket, Socket control_socket,
                       std::chrono::milliseconds write_timeout)
    : key_(std::move(key)),
      id_(next_connection_id.fetch_add(1)),
      write_timeout_(write_timeout),
      writer_socket_(std::move(writer_socket)),
      control_socket_(std::move(control_socket)) {
  set_send_timeout(writer_socket_, std::min(write_timeout_, WRITE_SLICE));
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

std::string Connection::peer_fingerprint() const {
  std::shared_lock lock(peer_fingerprint_mutex_);
  return peer_fingerprint_;
}
void Connection::set_peer_fingerprint(std::string fingerprint) {
  std::unique_lock lock(peer_fingerprint_mutex_);
  peer_fingerprint_ = std::move(fingerprint);
}

bool Connection::shares_cap(std::string_view cap) const {
  std::shared_lock lock(shared_caps_mutex_);
  return std::ranges::find(shared_caps_, cap) != shared_caps_.end();
}
void Connection::set_shared_caps(std::vector<std::string> caps) {
  std::unique_lock lock(shared_caps_mutex_);
  shared_caps_ = std::move(caps);
}

Result<void, IoError> Connection::send_greeting(Bytes frame) {
  {
    std::scoped_lock lock(out_mutex_);
    greeting_ = frame;
  }
  OutgoingFrame greeting{std::move(frame), {}, {}};
  greeting.greeting = true;
  return queue_frame(std::move(greeting), false);
}

bool Connection::wait_greeting_written(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(out_mutex_);
  // A close also ends the wait, and out_closed_ is read again under the same lock to turn that
  // into false, even if the greeting did go out.
  return out_changed_.wait_until(lock, deadline, [this] {
    return out_closed_ || greeting_written_;
  }) && !out_closed_;
}

Bytes Connection::greeting() const {
  std::scoped_lock lock(out_mutex_);
  return greeting_;
}

// The repeated greeting, tls_ and transport_open_ change under one lock, so the writer cannot take
// a waiting frame in between. With a session, the cleartext greeting has to be written before this
// call: the writer picks the session as it takes a frame, so a greeting still queued would go
// inside TLS too.
void Connection::open_transport(std::shared_ptr<TlsSession> tls) {
  {
    std::scoped_lock lock(out_mutex_);
    if (tls && !greeting_.empty()) {
      OutgoingFrame again{greeting_, {}, {}};
      again.greeting = true;
      control_queue_.push_front(std::move(again));
    }
    tls_ = std::move(tls);
    transport_open_ = true;
  }
  out_changed_.notify_all();
}

std::shared_ptr<TlsSession> Connection::tls_session() const {
  std::scoped_lock lock(out_mutex_);
  return tls_;
}

bool Connection::dialed() const {
  return !key_.starts_with(INBOUND_KEY_PREFIX);
}

// Looks at the front of the control queue alone: before the transport opens, a text queued ahead
// of the greeting would hold the greeting back, so the greeting has to be queued first.
bool Connection::frame_ready() const {
  if (!control_queue_.empty() && (transport_open_ || control_queue_.front().greeting)) return true;
  return transport_open_ && !stream_queue_.empty();
}

Result<void, IoError> Connection::send_frame(Bytes frame, SendFailed on_failure) {
  return queue_frame(OutgoingFrame{std::move(frame), {}, std::move(on_failure)}, false);
}

Result<void, IoError> Connection::send_stream_frame(Bytes head, Bytes body) {
  return queue_frame(OutgoingFrame{std::move(head), std::move(body), {}}, true);
}

Result<void, IoError> Connection::queue_frame(OutgoingFrame frame, bool stream) {
  bool start_writer = false;
  {
    std::unique_lock lock(out_mutex_);
    if (stream) {
      // Bounded by the writer: it takes a frame, or closes the connection when the peer
      // stops taking bytes for the write timeout.
      out_changed_.wait(
          lock, [this] { return out_closed_ || stream_queue_.size() < MAX_QUEUED_STREAM_FRAMES; });
    }
    // After a failed write, the reason the connection ended says more than "closed".
    if (out_closed_) {
      return fail(IoError{0, write_failure_.empty() ? CONNECTION_CLOSED_TEXT : write_failure_});
    }
    (stream ? stream_queue_ : control_queue_).push_back(std::move(frame));
    start_writer = !writer_started_;
    writer_started_ = true;
  }
  // The writer, blocked senders and the wait methods share this condition variable, so waking a
  // single waiter could pick one that cannot go on.
  out_changed_.notify_all();
  if (start_writer) {
    // The thread holds a reference until run_writer returns, which happens only after a close, so
    // dropping every other holder does not end the connection. shared_from_this also requires that
    // a shared_ptr owns the object.
    spawn_detached([self = shared_from_this()] { self->run_writer(); });
  }
  return {};
}

Result<void, IoError> Connection::wait_stream_written() {
  std::unique_lock lock(out_mutex_);
  // The writer removes a frame before writing it, so an empty queue alone would miss the last
  // frame still on its way.
  out_changed_.wait(
      lock, [this] { return out_closed_ || (stream_queue_.empty() && !stream_in_flight_); });
  if (out_closed_) {
    return fail(IoError{0, write_failure_.empty() ? CONNECTION_CLOSED_TEXT : write_failure_});
  }
  return {};
}

bool Connection::wait_control_written(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(out_mutex_);
  return out_changed_.wait_until(lock, deadline, [this] {
    return out_closed_ || (control_queue_.empty() && !control_in_flight_);
  }) && !out_closed_;
}

// The buffer comes back with the size and contents of its last use, so the caller has to set both.
Bytes Connection::take_spare_buffer() {
  std::scoped_lock lock(out_mutex_);
  if (spare_buffers_.empty()) return {};
  Bytes buffer = std::move(spare_buffers_.back());
  spare_buffers_.pop_back();
  return buffer;
}

std::string Connection::write_failure() const {
  std::scoped_lock lock(out_mutex_);
  return write_failure_;
}

void Connection::run_writer() {
  std::optional<IoError> failure;
  for (;;) {
    OutgoingFrame frame;
    bool stream = false;
    std::shared_ptr<TlsSession> tls;
    {
      std::unique_lock lock(out_mutex_);
      out_changed_.wait(lock, [this] { return out_closed_ || frame_ready(); });
      if (out_closed_) break;
      tls = tls_;
      // The test of frame_ready, negated: with the transport open, a queued text goes before three
      // waiting data frames, and the stream lane is taken only when no control frame may go.
      stream = control_queue_.empty() || !(transport_open_ || control_queue_.front().greeting);
      auto& queue = stream ? stream_queue_ : control_queue_;
      frame = std::move(queue.front());
      queue.pop_front();
      stream_in_flight_ = stream;
      control_in_flight_ = !stream;
    }
    const ConstBuffer pieces[] = {{frame.head.data(), frame.head.size()},
                                  {frame.body.data(), frame.body.size()}};
    auto written = tls ? tls->write_buffers(pieces, write_timeout_)
                       : write_buffers(writer_socket_, pieces, write_timeout_);
    if (!written) {
      failure = written.error();
      std::string reason =
          written.error().code == ETIMEDOUT ? WRITE_STALLED_TEXT : written.error().text;
      {
        std::scoped_lock lock(out_mutex_);
        // Set before close(), because the waiters it wakes read this text. If the connection was
        // closed already, the write error may be just the result of that, so it is not recorded as
        // the cause.
        if (write_failure_.empty() && !closed_.load()) write_failure_ = std::move(reason);
      }
      // Part of a frame may be on the wire: nothing sensible can follow it.
      close();
      // No lock is held, so the callback may use the connection again. This frame has left the
      // queue, so the loop at the end does not report it twice.
      if (frame.on_failure) frame.on_failure(*failure);
      break;
    }
    // With eight frames waiting, a blocked sender is woken when four are left and can then queue
    // four in a row.
    bool wake = false;
    {
      std::scoped_lock lock(out_mutex_);
      stream_in_flight_ = false;
      control_in_flight_ = false;
      if (frame.greeting) greeting_written_ = true;
      // The sender is woken once its lane is half empty rather than for every frame.
      wake = stream ? stream_queue_.size() <= MAX_QUEUED_STREAM_FRAMES / 2 : control_queue_.empty();
      if (stream && spare_buffers_.size() < MAX_QUEUED_STREAM_FRAMES) {
        spare_buffers_.push_back(std::move(frame.body));
      }
    }
    // wait_greeting_written needs this wake even when frames queued behind the greeting keep the
    // control lane from being empty.
    if (wake || frame.greeting) out_changed_.notify_all();
  }
  // Whatever is still queued will never go out.
  std::deque<OutgoingFrame> unsent;
  {
    std::scoped_lock lock(out_mutex_);
    // Swapped out so that the callbacks run without the lock. Stream frames have no callback and
    // are just dropped.
    unsent.swap(control_queue_);
    stream_queue_.clear();
    stream_in_flight_ = false;
    control_in_flight_ = false;
  }
  out_changed_.notify_all();
  IoError closed = failure.value_or(IoError{0, CONNECTION_CLOSED_TEXT});
  for (auto& frame : unsent) {
    if (frame.on_failure) frame.on_failure(closed);
  }
}

// The exchange lets one caller do the work; a second returns at once without waiting for it. The
// socket goes first, through the control handle, to end a read or write blocked on another handle
// of it. Each flag is set under its queue's mutex, or a waiter between its test and its sleep
// could miss the wake.
void Connection::close() {
  if (closed_.exchange(true)) return;
  {
    std::scoped_lock lock(control_mutex_);
    shutdown_both(control_socket_);
  }
  {
    std::scoped_lock lock(send_queue_mutex_);
    send_queue_closed_ = true;
  }
  send_queue_ready_.notify_all();
  {
    std::scoped_lock lock(out_mutex_);
    out_closed_ = true;
  }
  out_changed_.notify_all();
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
  ++open_sends_;
  start_sender = !sender_started_;
  sender_started_ = true;
  send_queue_ready_.notify_one();
  return true;
}

std::optional<OutgoingOffer> Connection::next_send() {
  std::unique_lock lock(send_queue_mutex_);
  send_queue_ready_.wait(lock, [this] { return send_queue_closed_ || !send_queue_.empty(); });
  if (send_queue_closed_) return std::nullopt;
  OutgoingOffer offer = std::move(send_queue_.front());
  send_queue_.pop_front();
  // Set in the same locked step as the removal, so a cancel finds the file either queued or
  // streaming. An old mark is cleared, or it would stop this file.
  streaming_id_ = offer.transfer_id;
  streaming_cancel_.reset();
  return offer;
}

std::optional<OutgoingOffer> Connection::cancel_send(std::string_view transfer_id, CancelledBy by,
                                                     bool& marked) {
  std::scoped_lock lock(send_queue_mutex_);
  marked = false;
  auto queued = std::ranges::find(send_queue_, transfer_id, &OutgoingOffer::transfer_id);
  if (queued != send_queue_.end()) {
    OutgoingOffer offer = std::move(*queued);
    send_queue_.erase(queued);
    // The sender thread will not see this file, so its count comes off here and send_done must not
    // be called for it.
    --open_sends_;
    return offer;
  }
  if (!streaming_id_.empty() && streaming_id_ == transfer_id) {
    // The first cancel keeps the mark: after Receiver, a later Sender still gets `marked` true,
    // but streaming_cancelled goes on returning Receiver.
    if (!streaming_cancel_) streaming_cancel_ = by;
    marked = true;
  }
  return std::nullopt;
}

std::optional<Connection::CancelledBy> Connection::streaming_cancelled() const {
  std::scoped_lock lock(send_queue_mutex_);
  return streaming_cancel_;
}

void Connection::end_streaming() {
  std::scoped_lock lock(send_queue_mutex_);
  streaming_id_.clear();
  streaming_cancel_.reset();
}

void Connection::drop_receive(std::string transfer_id) {
  std::scoped_lock lock(dropped_receives_mutex_);
  // The 65th id pushes out the oldest. An id dropped twice fills two places, and
  // end_dropped_receive takes out one at a time.
  if (dropped_receives_.size() >= MAX_DROPPED_RECEIVES) dropped_receives_.pop_front();
  dropped_receives_.push_back(std::move(transfer_id));
}

bool Connection::is_dropped_receive(std::string_view transfer_id) const {
  std::scoped_lock lock(dropped_receives_mutex_);
  return std::ranges::find(dropped_receives_, transfer_id) != dropped_receives_.end();
}

bool Connection::end_dropped_receive(std::string_view transfer_id) {
  std::scoped_lock lock(dropped_receives_mutex_);
  auto it = std::ranges::find(dropped_receives_, transfer_id);
  if (it == dropped_receives_.end()) return false;
  dropped_receives_.erase(it);
  return true;
}

void Connection::wait_closed() {
  std::unique_lock lock(send_queue_mutex_);
  send_queue_ready_.wait(lock, [this] { return send_queue_closed_; });
}

// Closes and empties the queue under one lock, so an offer is either returned here or refused by
// queue_send. open_sends_ is not lowered, which keeps has_sends() true for these files.
std::vector<OutgoingOffer> Connection::take_unsent() {
  std::scoped_lock lock(send_queue_mutex_);
  send_queue_closed_ = true;
  std::vector<OutgoingOffer> unsent(std::make_move_iterator(send_queue_.begin()),
                                    std::make_move_iterator(send_queue_.end()));
  send_queue_.clear();
  return unsent;
}

void Connection::send_done() {
  --open_sends_;
}

Result<std::shared_ptr<Connection>, IoError> make_connection(
    std::string key, Socket socket, std::chrono::milliseconds write_timeout) {
  auto control = duplicate_socket(socket);
  if (!control) return fail(control.error());  // `socket` closes as it goes out of scope
  // Keepalive belongs to the socket, so setting it on one handle covers the duplicate.
  set_peer_keepalive(socket);
  return std::make_shared<Connection>(std::move(key), std::move(socket), std::move(*control),
                                      write_timeout);
}

}  // namespace bf
