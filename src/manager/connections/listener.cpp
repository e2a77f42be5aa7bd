#include "manager/connections/listener.h"

#include <mutex>
#include <shared_mutex>
#include <string>

#include "manager/connections/connection.h"
#include "manager/connections/connection_owner.h"
#include "manager/connections/reader.h"
#include "manager/state/limits.h"
#include "manager/state/spawn.h"
#include "protocol/control_message.h"
#include "protocol/frame.h"

namespace bf {

namespace {

std::size_t connection_count(EngineState& engine) {
  std::shared_lock lock(engine.connections_mutex);
  return engine.connections.size();
}

void run_accept_loop(Socket listener, std::shared_ptr<EngineState> engine,
                     std::uint32_t generation) {
  for (;;) {
    auto accepted = accept_connection(listener);
    // A stale run closes what it accepted (and its listener, as `listener` goes) ungreeted.
    if (!engine->running.load() || engine->generation.load() != generation) return;
    if (!accepted) return;
    if (connection_count(*engine) >= MAX_CONNECTIONS) continue;  // closed as `accepted` goes
    set_no_delay(*accepted);
    auto made = make_connection(std::string(INBOUND_KEY_PREFIX) + new_uuid_text(),
                                std::move(*accepted), engine->write_timeout);
    if (!made) continue;
    std::shared_ptr<Connection> connection = std::move(*made);
    if (!insert_connection(*engine, connection, generation)) return;
    start_reader(connection, engine, generation);
    send_hello(*engine, *connection);
  }
}

}  // namespace

void start_accepting(Socket listener, std::shared_ptr<EngineState> engine,
                     std::uint32_t generation) {
  spawn_detached(
      [listener = std::move(listener), engine = std::move(engine), generation]() mutable {
        run_accept_loop(std::move(listener), std::move(engine), generation);
      });
}

void send_hello(EngineState& engine, Connection& connection) {
  auto frame = encode_control_frame(build_hello(current_peer_id(engine), engine.device_name));
  if (!frame) return;
  (void)connection.send_frame(std::move(*frame));
}

}  // namespace bf
