#pragma once
// One TCP connection to a peer, inbound or outbound. Shared by the connection table, its
// reader thread and whoever is sending on it; the socket closes with the last holder.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manager/connections/tls_session.h"
#include "manager/state/engine_state.h"
#include "protocol/frame.h"

#include "platform/io_error.h"
#include "platform/result.h"
#include "platform/socket.h"

namespace bf {

// The reason its transfers fail with.
inline constexpr const char* WRITE_STALLED_TEXT = "对方长时间未接收数据";
inline constexpr const char* CONNECTION_CLOSED_TEXT = "连接已断开";

// Called on the connection's writer thread when a queued frame could not be written (the
// connection is closed by then). Never called for a frame refused at once.
using SendFailed = std::function<void(const IoError&)>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::string key, Socket writer_socket, Socket control_socket,
             std::chrono::milliseconds write_timeout = DEFAULT_WRITE_TIMEOUT);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // "incoming-" + UUID for inbound connections, the peer's id (or the typed address) for
  // outbound ones; fixed. A newer connection to the same peer may carry the same key.
  const std::string& key() const { return key_; }
  // This connection alone, for its whole life.
  ConnectionId id() const { return id_; }

  std::string learned_peer_id() const;
  void set_learned_peer_id(std::string id);
  std::string display_name() const;
  void set_display_name(std::string name);
  std::string peer_key() const;
  void set_peer_key(std::string key);
  // The fingerprint of the key the peer presented inside TLS; empty while in the clear.
  std::string peer_fingerprint() const;
  void set_peer_fingerprint(std::string fingerprint);
  // The capabilities both hellos list; none until the peer's hello has been read.
  bool shares_cap(std::string_view cap) const;
  void set_shared_caps(std::vector<std::string> caps);

  bool is_closed() const { return closed_.load(); }

  // Where an inbound connection came from and when it was let in (admission.h); set once,
  // before the connection is shared. Outbound connections have none.
  struct Admission {
    Ipv4Address from{};
    std::chrono::steady_clock::time_point at;
  };
  void set_admission(Admission admission) { admission_ = admission; }
  const std::optional<Admission>& admission() const { return admission_; }

  // Every write goes through one outgoing queue per connection and its writer thread, so no
  // caller ever blocks on the peer's socket. Two lanes: control frames (offers, answers,
  // texts, the hello) go out first, between the frames of the file being streamed; the
  // stream lane (fileStart, data frames, fileEnd) keeps its own order.
  //
  // Until the transport is settled (open_transport), only the greeting goes out: whether the
  // rest travels in the clear or inside TLS is known only once the peer's hello has been read.
  //
  // Queues this side's hello, kept for sending again inside TLS.
  Result<void, IoError> send_greeting(Bytes frame);
  // Waits (until `deadline`) for the greeting to be on the wire; false otherwise.
  bool wait_greeting_written(std::chrono::steady_clock::time_point deadline);
  // The greeting as sent.
  Bytes greeting() const;
  // Opens the writer to every frame: in the clear (no session), or through `tls`, where the
  // greeting goes once more ahead of everything queued meanwhile.
  void open_transport(std::shared_ptr<TlsSession> tls);
  // The session once the connection is encrypted; null while plain or unsettled.
  std::shared_ptr<TlsSession> tls_session() const;
  // Whether this side dialed the connection (the TLS client) rather than accepted it.
  bool dialed() const;

  // Queues a control frame; "连接已断开" at once when the connection is closed.
  Result<void, IoError> send_frame(Bytes frame, SendFailed on_failure = {});
  // Queues one stream frame sent as `head` followed by `body` in one gathered write (no copy
  // of the body). Blocks while the stream lane is full; fails once the connection is closed.
  Result<void, IoError> send_stream_frame(Bytes head, Bytes body = {});
  // Blocks until every queued stream frame has been written; fails if the connection closed
  // first (the last frames may not have reached the peer).
  Result<void, IoError> wait_stream_written();
  // Waits (until `deadline`) for the control frames queued so far to be written; false when
  // that did not happen in time or the connection closed.
  bool wait_control_written(std::chrono::steady_clock::time_point deadline);
  // A body buffer of an earlier stream frame, done with, for the next one: a stream of chunks
  // reuses a few buffers instead of allocating (and faulting in) one per chunk. Empty when
  // none is free.
  Bytes take_spare_buffer();
  // Why the writer closed the connection (a failed or stalled write); empty otherwise.
  std::string write_failure() const;
  // Idempotent: marks closed and shuts the socket down both ways, ending the reader's read.
  void close();
  // A second handle for the reader thread.
  Result<Socket, IoError> duplicate_handle();

  // Accepted files wait here for the connection's sender thread, in acceptance order. False
  // (and nothing queued) once the connection is closed. True in `start_sender` the first time
  // only: the caller then starts the sender thread.
  bool queue_send(OutgoingOffer offer, bool& start_sender);
  // Blocks for the next queued file; nullopt once the connection is closed.
  std::optional<OutgoingOffer> next_send();
  // Blocks until the connection is closed.
  void wait_closed();
  // Files still queued when the connection closed; the queue refuses new ones from then on.
  std::vector<OutgoingOffer> take_unsent();
  // The sender is done with a file it took from the queue, and the connection can go on.
  void send_done();
  // Who asked for a transfer to stop.
  enum class CancelledBy { Sender, Receiver };
  // Stops one accepted send of this connection: a queued one leaves the queue and is
  // returned; the one being streamed is marked for the sender thread, which ends it before
  // its next chunk (`marked` true then). Neither: nullopt, `marked` false.
  std::optional<OutgoingOffer> cancel_send(std::string_view transfer_id, CancelledBy by,
                                           bool& marked);
  // Whether the send being streamed was cancelled, and by whom.
  std::optional<CancelledBy> streaming_cancelled() const;
  // The sender thread is done with the file it took last (completed, failed or cancelled).
  void end_streaming();

  // Receives this side cancelled while the peer may still be streaming them: their data
  // frames are dropped rather than taken for a fault, until the peer's own transferCancel or
  // fileEnd for them. At most MAX_DROPPED_RECEIVES, the oldest forgotten first.
  static constexpr std::size_t MAX_DROPPED_RECEIVES = 64;
  void drop_receive(std::string transfer_id);
  bool is_dropped_receive(std::string_view transfer_id) const;
  // True when the transfer was being dropped; it is not from then on.
  bool end_dropped_receive(std::string_view transfer_id);

  // Accepted files queued, being streamed, or cut off by the connection's end (still queued
  // at its close, or failed because it closed): whether a send of ours went with it.
  bool has_sends() const { return open_sends_.load() > 0; }

 private:
  const std::string key_;
  const ConnectionId id_;
  std::optional<Admission> admission_;

  mutable std::shared_mutex learned_peer_id_mutex_;  // guards learned_peer_id_
  std::string learned_peer_id_;
  mutable std::shared_mutex display_name_mutex_;  // guards display_name_
  std::string display_name_ = "附近设备";
  mutable std::shared_mutex peer_key_mutex_;  // guards peer_key_
  std::string peer_key_;
  mutable std::shared_mutex peer_fingerprint_mutex_;  // guards peer_fingerprint_
  std::string peer_fingerprint_;
  mutable std::shared_mutex shared_caps_mutex_;  // guards shared_caps_
  std::vector<std::string> shared_caps_;

  struct OutgoingFrame {
    Bytes head;
    Bytes body;
    SendFailed on_failure;
    bool greeting = false;
  };
  // Whether the writer may take a frame now (out_mutex_ held).
  bool frame_ready() const;
  void run_writer();
  // Takes out_mutex_ itself; starts the writer thread with the first frame.
  Result<void, IoError> queue_frame(OutgoingFrame frame, bool stream);

  const std::chrono::milliseconds write_timeout_;
  Socket writer_socket_;  // used by the writer thread alone

  // Guards control_queue_, stream_queue_, the in-flight flags, spare_buffers_, out_closed_,
  // writer_started_, write_failure_, the transport (transport_open_, tls_), greeting_ and
  // greeting_written_.
  mutable std::mutex out_mutex_;
  std::condition_variable out_changed_;
  std::deque<OutgoingFrame> control_queue_;
  std::deque<OutgoingFrame> stream_queue_;
  bool stream_in_flight_ = false;
  bool control_in_flight_ = false;
  bool out_closed_ = false;
  bool writer_started_ = false;
  std::vector<Bytes> spare_buffers_;
  std::string write_failure_;
  bool transport_open_ = false;
  std::shared_ptr<TlsSession> tls_;
  Bytes greeting_;
  bool greeting_written_ = false;

  std::mutex control_mutex_;  // guards control_socket_
  Socket control_socket_;

  // Guards send_queue_, send_queue_closed_, sender_started_, and the file the sender thread
  // took last (streaming_id_, streaming_cancel_): a cancel finds a send in one or the other.
  mutable std::mutex send_queue_mutex_;
  std::condition_variable send_queue_ready_;
  std::deque<OutgoingOffer> send_queue_;
  std::string streaming_id_;
  std::optional<CancelledBy> streaming_cancel_;
  bool send_queue_closed_ = false;
  bool sender_started_ = false;

  mutable std::mutex dropped_receives_mutex_;  // guards dropped_receives_
  std::deque<std::string> dropped_receives_;

  std::atomic<int> open_sends_{0};
  std::atomic<bool> closed_{false};
};

// Makes the control handle (a duplicate) and sets keepalive; on failure the socket is closed.
Result<std::shared_ptr<Connection>, IoError> make_connection(
    std::string key, Socket socket,
    std::chrono::milliseconds write_timeout = DEFAULT_WRITE_TIMEOUT);
inline Result<void, IoError> send_frame(Connection& c, Bytes frame) {
  return c.send_frame(std::move(frame));
}
inline void close_connection(Connection& c) {
  c.close();
}

}  // namespace bf
