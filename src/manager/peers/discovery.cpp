#include "manager/peers/discovery.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "manager/peers/connect_decision.h"
#include "manager/peers/connect_planner.h"
#include "manager/peers/peer_list.h"
#include "manager/state/discovery_names.h"
#include "manager/state/spawn.h"
#include "manager/state/startup.h"
#include "mdns/responder.h"

namespace bf {

namespace {

constexpr auto WAIT_STEP = std::chrono::milliseconds(200);
// A host that answers for every name we take could otherwise keep us renaming.
constexpr int MAX_RENAMES_PER_RUN = 5;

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

std::string link_problem_text(const mdns::LinkProblem& problem) {
  if (problem.operation == mdns::LinkProblem::Operation::Join) {
    return "设备发现无法在 " + problem.interface_name + " 上加入组播组：" + problem.reason;
  }
  return "设备发现无法从 " + problem.interface_name + " 发出组播：" + problem.reason;
}

std::shared_ptr<ConnectPlanner> planner_of(EngineState& engine) {
  std::scoped_lock lock(engine.connect_planner_mutex);
  return engine.connect_planner;
}

// Turns browse events into peer-list changes and connect decisions until the stream ends
// or the run it belongs to is over.
void browse_thread(mdns::BrowseStream stream, std::shared_ptr<EngineState> engine,
                   std::uint32_t generation) {
  while (auto event = stream.next()) {
    if (!run_is_current(*engine, generation)) return;
    // The raw instance label is the peer's id as its hello gives it, dots and all; the text
    // before the first dot of the escaped full name would cut a dotted host name short (and
    // list this installation as a peer of its own).
    std::string id =
        event->instance_name.empty() ? peer_id_of(event->full_name) : event->instance_name;
    switch (event->kind) {
      case mdns::BrowseEventKind::SearchStarted:
      case mdns::BrowseEventKind::SearchStopped:
        break;
      case mdns::BrowseEventKind::Found:
        if (is_self_id(*engine, id)) break;
        note_announcement(*engine, id);
        // A peer that already greeted us keeps its name and its Connected status.
        if (!has_connection_for(*engine, id)) upsert_peer(*engine, id, id, PeerStatus::Nearby);
        break;
      case mdns::BrowseEventKind::Resolved:
        if (!engine->running.load() || is_self_id(*engine, id)) break;
        decide_connect(engine, id, display_name_of(event->txt, id), event->addresses, event->port,
                       generation);
        break;
      case mdns::BrowseEventKind::Removed:
        if (auto planner = planner_of(*engine)) planner->removed(id);
        withdraw_announcement(*engine, id);
        break;
    }
  }
}

// A new identity suffix, which later runs and later start-ups keep.
void take_new_identity(EngineState& engine) {
  std::string suffix = new_identity_suffix();
  set_current_peer_id(engine, peer_id_for(engine.device_name, suffix));
  write_identity_suffix(engine.config_dir, suffix);
}

// Whether the name this run announced was taken by another host since the last look.
bool lost_own_name(mdns::Responder& responder, const EngineState& engine, std::uint16_t port) {
  auto lost = responder.lost_names();
  std::string ours = mdns::full_service_name(describe(engine, current_peer_id(engine), port));
  return std::find(lost.begin(), lost.end(), ours) != lost.end();
}

// A peer that could not be reached or whose connection ended may have left without a
// goodbye: its records are asked for again and dropped when nothing answers.
void doubt_peer(const std::weak_ptr<mdns::Responder>& weak, const std::string& peer_id) {
  auto responder = weak.lock();
  if (!responder) return;
  mdns::ServiceInstance instance;
  instance.instance_name = peer_id;
  instance.service_type = std::string(SERVICE_TYPE);
  responder->reconfirm_instance(mdns::full_service_name(instance));
}

void discovery_thread(std::shared_ptr<EngineState> engine, std::uint32_t generation,
                      std::uint16_t port) {
  auto created = mdns::Responder::create();
  if (!created) {
    // Without this the panel would only show an empty list: nobody here, or nobody heard.
    if (run_is_current(*engine, generation)) {
      set_status_text(*engine, "无法启动设备发现：" + created.error().text);
    }
    return;
  }
  // Shared with the connect planner's doubts, which may come from any thread until the run
  // ends; this thread releases the last lasting reference.
  std::shared_ptr<mdns::Responder> responder = std::move(*created);
  if (!engine->running.load()) return;

  const ConnectPlanner* own_planner = nullptr;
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
      auto planner =
          ConnectPlanner::start(engine, generation,
                                [weak = std::weak_ptr<mdns::Responder>(responder)](
                                    const std::string& peer_id) { doubt_peer(weak, peer_id); });
      own_planner = planner.get();
      {
        std::scoped_lock lock(engine->connect_planner_mutex);
        engine->connect_planner = std::move(planner);
      }
      spawn_detached([stream = std::move(*stream), engine, generation]() mutable {
        browse_thread(std::move(stream), std::move(engine), generation);
      });
      break;
    }
    // A registration cut short (a newer run of this process took the name over, or the
    // responder stopped) says nothing about the name: it keeps its identity.
    bool refused = registered.ok() || registered.error().kind != mdns::MdnsErrorKind::Stopped;
    if (!first_attempt || !refused) {
      // Others will never find this device, and the list alone would not say why.
      if (!registered.ok() && refused && run_is_current(*engine, generation)) {
        set_status_text(*engine, "无法在网络上公布本设备：" + registered.error().text);
      }
      break;
    }
    // The name was refused (too long, taken on the link): one retry under a new identity.
    take_new_identity(*engine);
    first_attempt = false;
    if (!engine->running.load()) return;
  }

  int renames = 0;
  while (run_is_current(*engine, generation)) {
    // Without this a refused join or send would only show as an empty peer list.
    for (const auto& problem : responder->take_link_problems()) {
      set_status_text(*engine, link_problem_text(problem));
    }
    std::this_thread::sleep_for(WAIT_STEP);
    if (own_planner == nullptr || renames >= MAX_RENAMES_PER_RUN) continue;
    if (!lost_own_name(*responder, *engine, port)) continue;
    // Another host answers for our name (a copied configuration folder, two links joined):
    // it keeps the name, we take a new one, as when a probe finds the name taken.
    ++renames;
    for (int attempt = 0; attempt < 2 && run_is_current(*engine, generation); ++attempt) {
      take_new_identity(*engine);
      if (responder->register_service(describe(*engine, current_peer_id(*engine), port)).ok()) {
        break;
      }
    }
  }
  {
    std::scoped_lock lock(engine->connect_planner_mutex);
    // The planner holds the engine: left in place it would keep the engine alive for good.
    // A newer run may have put its own there already.
    if (engine->connect_planner.get() == own_planner) engine->connect_planner.reset();
  }
  // The escaped name, as the responder published it: a name with a dot would otherwise
  // never match and its goodbye would wait for the release below.
  responder->unregister(mdns::full_service_name(describe(*engine, current_peer_id(*engine), port)));
}

}  // namespace

void start_discovery_thread(std::shared_ptr<EngineState> engine, std::uint32_t generation,
                            std::uint16_t port) {
  spawn_detached([engine = std::move(engine), generation, port]() mutable {
    discovery_thread(std::move(engine), generation, port);
  });
}

}  // namespace bf
