#include "manager/networking.h"

#include <mutex>
#include <shared_mutex>

#include "manager/connection.h"
#include "manager/discovery.h"
#include "manager/limits.h"
#include "manager/reader.h"
#include "manager/spawn.h"
#include "manager/transfer_endings.h"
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

void send_hello(EngineState& engine, Connection& connection) {
  auto frame = encode_control_frame(build_hello(current_peer_id(engine), engine.device_name));
  if (!frame) return;
  (void)connection.send_frame(std::move(*frame));
}

void start_networking(std::shared_ptr<EngineState> engine) {
  if (engine->running.exchange(true)) return;
  std::uint32_t generation = engine->generation.fetch_add(1) + 1;
  publish_snapshot(*engine);

  auto listener = listen_tcp_any_ipv4(engine->requested_port);
  if (!listener) {
    engine->running.store(false);
    // Said where the panel shows it: a fixed port another program holds would otherwise
    // look like a network where nobody answers. Refresh tries again.
    set_status_text(*engine, (engine->requested_port != 0
                                  ? "无法监听端口 " + std::to_string(engine->requested_port)
                                  : std::string("无法监听连接")) +
                                 "：" + listener.error().text);
    return;
  }
  auto port = local_port(*listener);
  if (!port) {
    engine->running.store(false);
    return;
  }
  {
    std::scoped_lock lock(engine->listener_mutex);
    auto control = duplicate_socket(*listener);
    engine->listener_control = control ? std::move(*control) : Socket();
  }
  engine->listen_port.store(*port);

  spawn_detached([listener = std::move(*listener), engine, generation]() mutable {
    run_accept_loop(std::move(listener), std::move(engine), generation);
  });
  if (engine->discovery_enabled) start_discovery_thread(engine, generation, *port);
}

void stop_networking(EngineState& engine) {
  if (!engine.running.exchange(false)) return;
  engine.generation.fetch_add(1);
  engine.listen_port.store(0);
  {
    std::scoped_lock lock(engine.listener_mutex);
    if (engine.listener_control.valid()) {
      shutdown_both(engine.listener_control);
      engine.listener_control.close();
    }
  }
  close_all_connections(engine);
  // Every transfer of the run ends now, not at the next start: the readers of this run end
  // quietly, and nobody else would.
  fail_run_transfers(engine, CONNECTION_CLOSED_TEXT);
  {
    std::scoped_lock lock(engine.received_texts_mutex);
    engine.received_texts.clear();
  }
  {
    std::scoped_lock lock(engine.peers_mutex);
    engine.peers.clear();
  }
  {
    // Only a running discovery can say nobody is there.
    std::unique_lock lock(engine.snapshot_mutex);
    engine.snapshot.nobody_found = false;
  }
  publish_snapshot(engine);
}

}  // namespace bf
