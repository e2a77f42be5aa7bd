/*
 * Turns a connect request into a registered connection with a running reader. The order matters:
 * the connection enters the engine's table first, and only then is the peer shown as Connected,
 * greeted and read.
 */
#include "manager/connect.h"

#include <cerrno>
#include <chrono>

#include "manager/connection.h"
#include "manager/networking.h"
#include "manager/peer_list.h"
#include "manager/reader.h"
#include "manager/spawn.h"

namespace bf {

namespace {
constexpr std::chrono::seconds CONNECT_TIMEOUT{30};
}

void start_connect_thread(ConnectRequest request) {
  // Nobody waits for this thread, so the result is dropped. The moved request holds a shared_ptr
  // that keeps the engine alive during the attempt.
  spawn_detached([request = std::move(request)] { (void)connect_to_peer(request); });
}

Result<void, IoError> connect_to_peer(const ConnectRequest& request) {
  EngineState& engine = *request.engine;
  auto socket = connect_tcp(request.address, request.port, CONNECT_TIMEOUT);
  if (!socket) {
    disconnect_peer(engine, request.peer_id);
    // Refusal is an active answer that the port takes no connections; a timeout, for example,
    // leaves the peer listed.
    if (socket.error().code == ECONNREFUSED) {
      remove_peer(engine, request.peer_id);
    } else {
      set_peer_status(engine, request.peer_id, PeerStatus::Nearby);
    }
    return fail(socket.error());
  }
  set_no_delay(*socket);
  auto made = make_connection(request.peer_id, std::move(*socket), engine.write_timeout);
  if (!made) return fail(made.error());
  std::shared_ptr<Connection> connection = std::move(*made);
  // Set before the connection is registered, so whoever finds it in the table sees this name
  // rather than the default.
  connection->set_display_name(request.name);
  // A run that ended while this attempt was connecting gets no connection.
  if (!insert_connection(engine, connection, request.generation)) {
    return fail(IoError{0, "连接已断开"});
  }
  upsert_peer(engine, request.peer_id, request.name, PeerStatus::Connected);
  send_hello(engine, *connection);
  start_reader(connection, request.engine, request.generation);
  return {};
}

}  // namespace bf
