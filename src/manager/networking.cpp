#include "manager/networking.h"

#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "manager/accept_loop.h"
#include "manager/connection.h"
#include "manager/discovery.h"
#include "manager/limits.h"
#include "manager/offers.h"
#include "manager/reader.h"
#include "manager/spawn.h"
#include "protocol/control_message.h"
#include "protocol/frame.h"

namespace bf {

void send_hello(EngineState& engine, Connection& connection) {
  auto frame = encode_control_frame(build_hello(current_peer_id(engine), engine.device_name));
  if (!frame) return;
  (void)connection.send_frame(std::move(*frame));
}

bool insert_connection(EngineState& engine, const std::shared_ptr<Connection>& connection,
                       std::uint32_t generation) {
  {
    std::unique_lock lock(engine.connections_mutex);
    // stop_networking moves the generation on before it empties the table under this lock,
    // so a check made here cannot slip a connection in after the table was emptied.
    if (engine.running.load() && engine.generation.load() == generation) {
      engine.connections.insert_or_assign(connection->key(), connection);
      return true;
    }
  }
  connection->close();
  return false;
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
  {
    std::unique_lock lock(engine.connections_mutex);
    for (auto& [key, connection] : engine.connections) connection->close();
    engine.connections.clear();
  }
  {
    std::scoped_lock lock(engine.incoming_files_mutex);
    for (auto& [id, file] : engine.incoming_files) {
      std::error_code ignored;
      std::filesystem::remove(file.path, ignored);
      file.writer.reset();
    }
    engine.incoming_files.clear();
  }
  clear_pending_offers(engine);
  {
    std::scoped_lock lock(engine.outgoing_offers_mutex);
    engine.outgoing_offers.clear();
  }
  {
    std::scoped_lock lock(engine.accepted_transfers_mutex);
    engine.accepted_transfers.clear();
  }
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
