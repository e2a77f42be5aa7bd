#include "manager/discovery.h"

#include <chrono>
#include <optional>
#include <thread>

#include "manager/connect_decision.h"
#include "manager/discovery_names.h"
#include "manager/peer_list.h"
#include "manager/spawn.h"
#include "manager/startup.h"
#include "mdns/responder.h"

namespace bf {

namespace {

constexpr auto WAIT_STEP = std::chrono::milliseconds(200);

bool run_is_current(const EngineState& engine, std::uint32_t generation) {
  return engine.running.load() && engine.generation.load() == generation;
}

mdns::ServiceInstance describe(const EngineState& engine, const std::string& peer_id,
                               std::uint16_t port) {
  mdns::ServiceInstance instance;
  instance.instance_name = peer_id;
  instance.service_type = std::string(SERVICE_TYPE);
  instance.host_name = peer_id + ".local.";
  instance.port = port;
  instance.txt = {{std::string(PEER_NAME_KEY), engine.device_name}};
  return instance;
}

// Turns browse events into peer-list changes and connect decisions until the stream ends
// or the run it belongs to is over.
void browse_thread(mdns::BrowseStream stream, std::shared_ptr<EngineState> engine,
                   std::uint32_t generation) {
  while (auto event = stream.next()) {
    if (!run_is_current(*engine, generation)) return;
    std::string id = peer_id_of(event->full_name);
    switch (event->kind) {
      case mdns::BrowseEventKind::SearchStarted:
      case mdns::BrowseEventKind::SearchStopped:
        break;
      case mdns::BrowseEventKind::Found:
        // A peer that already greeted us keeps its name and its Connected status.
        if (!is_self_id(*engine, id) && !has_connection_for(*engine, id)) {
          upsert_peer(*engine, id, id, PeerStatus::Nearby);
        }
        break;
      case mdns::BrowseEventKind::Resolved:
        if (!engine->running.load() || is_self_id(*engine, id)) break;
        decide_connect(engine, id, display_name_of(event->txt, id), event->addresses, event->port,
                       generation);
        break;
      case mdns::BrowseEventKind::Removed:
        remove_peer(*engine, id);
        break;
    }
  }
}

void discovery_thread(std::shared_ptr<EngineState> engine, std::uint32_t generation,
                      std::uint16_t port) {
  auto created = mdns::Responder::create();
  if (!created) return;
  std::unique_ptr<mdns::Responder> responder = std::move(*created);
  if (!engine->running.load()) return;

  bool first_attempt = true;
  for (;;) {
    if (engine->generation.load() != generation) return;
    std::string peer_id = current_peer_id(*engine);
    std::optional<mdns::BrowseStream> stream;
    auto registered = responder->register_service(describe(*engine, peer_id, port));
    if (registered.ok()) {
      auto browse = responder->browse(SERVICE_TYPE);
      if (browse.ok()) stream.emplace(std::move(*browse));
    }
    if (stream) {
      spawn_detached([stream = std::move(*stream), engine, generation]() mutable {
        browse_thread(std::move(stream), std::move(engine), generation);
      });
      break;
    }
    // A registration cut short (a newer run of this process took the name over, or the
    // responder stopped) says nothing about the name: it keeps its identity.
    bool refused = registered.ok() || registered.error().kind != mdns::MdnsErrorKind::Stopped;
    if (!first_attempt || !refused) break;
    // The name was refused (too long, taken on the link): one retry under a new identity,
    // which later runs and later start-ups keep.
    std::string suffix = new_identity_suffix();
    set_current_peer_id(*engine, engine->device_name + "-" + suffix);
    write_identity_suffix(engine->config_dir, suffix);
    first_attempt = false;
    if (!engine->running.load()) return;
  }

  while (engine->running.load() && engine->generation.load() == generation) {
    std::this_thread::sleep_for(WAIT_STEP);
  }
  // Built from the raw id, as peers take it; releasing the responder below withdraws
  // whatever this does not match.
  responder->unregister(current_peer_id(*engine) + "." + std::string(SERVICE_TYPE));
}

}  // namespace

void start_discovery_thread(std::shared_ptr<EngineState> engine, std::uint32_t generation,
                            std::uint16_t port) {
  spawn_detached([engine = std::move(engine), generation, port]() mutable {
    discovery_thread(std::move(engine), generation, port);
  });
}

}  // namespace bf
