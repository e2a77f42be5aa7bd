#pragma once
// One TCP connection to a peer, inbound or outbound. Shared by the connection table, its
// reader thread and whoever is sending on it; the socket closes with the last holder.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "manager/engine_state.h"

#include "platform/io_error.h"
#include "platform/result.h"
#include "platform/socket.h"

namespace bf {

class Connection {
 public:
  Connection(std::string key, Socket writer_socket, Socket control_socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // "incoming-" + UUID for inbound connections, the peer's id for outbound ones; fixed.
  const std::string& key() const { return key_; }

  std::string learned_peer_id() const;
  void set_learned_peer_id(std::string id);
  std::string display_name() const;
  void set_display_name(std::string name);
  std::string peer_key() const;
  void set_peer_key(std::string key);

  bool is_closed() const { return closed_.load(); }

  // Whole frames, never interleaved; "连接已断开" once closed.
  Result<void, IoError> send_frame(std::span<const std::uint8_t> frame);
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

 private:
  const std::string key_;

  mutable std::shared_mutex learned_peer_id_mutex_;  // guards learned_peer_id_
  std::string learned_peer_id_;
  mutable std::shared_mutex display_name_mutex_;  // guards display_name_
  std::string display_name_ = "附近设备";
  mutable std::shared_mutex peer_key_mutex_;  // guards peer_key_
  std::string peer_key_;

  std::mutex writer_mutex_;  // guards writer_socket_ and writer_buffer_
  Socket writer_socket_;
  std::vector<std::uint8_t> writer_buffer_;

  std::mutex control_mutex_;  // guards control_socket_
  Socket control_socket_;

  std::mutex send_queue_mutex_;  // guards send_queue_, send_queue_closed_, sender_started_
  std::condition_variable send_queue_ready_;
  std::deque<OutgoingOffer> send_queue_;
  bool send_queue_closed_ = false;
  bool sender_started_ = false;

  std::atomic<bool> closed_{false};
};

// Makes the control handle (a duplicate); on failure the socket is closed.
Result<std::shared_ptr<Connection>, IoError> make_connection(std::string key, Socket socket);
inline Result<void, IoError> send_frame(Connection& c, std::span<const std::uint8_t> frame) {
  return c.send_frame(frame);
}
inline void close_connection(Connection& c) {
  c.close();
}

}  // namespace bf
