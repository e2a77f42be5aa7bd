#include "manager/engine/networking.h"

#include <mutex>
#include <shared_mutex>

#include "manager/connections/connection.h"
#include "manager/connections/connection_owner.h"
#include "manager/connections/listener.h"
#include "manager/connections/tls_context.h"
#include "manager/engine/frame_dispatch.h"
#include "manager/peers/discovery.h"
#include "manager/transfers/transfer_endings.h"

namespace bf {

void start_networking(std::shared_ptr<EngineState> engine) {
  if (engine->running.exchange(true)) return;
  // What the frames of every connection mean is this layer's to say; the readers below
  // only carry them. Set before the first reader starts, fixed from then on.
  if (!engine->make_frame_handler.load()) engine->make_frame_handler.store(make_frame_handler);
  // Also before the first reader: readers only ever read it.
  if (!engine->tls_context && engine->encryption_enabled && !engine->device_key_pem.empty()) {
    auto context = TlsContext::create(engine->device_key_pem, engine->device_certificate_pem);
    if (context) {
      engine->tls_context = std::move(*context);
    } else {
      set_status_text(*engine, "无法启用加密：" + context.error());
    }
  }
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

  start_accepting(std::move(*listener), engine, generation);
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
