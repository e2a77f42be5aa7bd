#include "manager/connections/listener.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "manager/connections/connection.h"
#include "manager/connections/connection_owner.h"
#include "manager/connections/reader.h"
#include "manager/connections/transport_upgrade.h"
#include "manager/state/admission.h"
#include "manager/state/limits.h"
#include "manager/state/spawn.h"
#include "protocol/control_message.h"
#include "protocol/frame.h"

namespace bf {

namespace {

using Clock = std::chrono::steady_clock;

// After a failed accept: the shortage that caused it (descriptors, memory) usually lasts a
// while, and trying again at once would only spin.
class RetryPause {
 public:
  // The pause before the next try; the first failure of a burst is said on standard error.
  std::chrono::milliseconds failed(const IoError& error) {
    if (failures_++ == 0) {
      std::fprintf(stderr, "brackenfly: accepting a connection failed (%s); trying again\n",
                   error.text.c_str());
    }
    auto pause = next_;
    next_ = std::min(next_ * 2, ACCEPT_RETRY_LONGEST_PAUSE);
    return pause;
  }
  void succeeded() {
    failures_ = 0;
    next_ = ACCEPT_RETRY_FIRST_PAUSE;
  }

 private:
  std::size_t failures_ = 0;
  std::chrono::milliseconds next_ = ACCEPT_RETRY_FIRST_PAUSE;
};

// Sleeps `pause`, or less once the run is over.
void wait_out(const EngineState& engine, std::uint32_t generation,
              std::chrono::milliseconds pause) {
  constexpr std::chrono::milliseconds SLICE{50};
  const auto until = Clock::now() + pause;
  while (run_is_current(engine, generation) && Clock::now() < until) {
    std::this_thread::sleep_for(std::min<Clock::duration>(SLICE, until - Clock::now()));
  }
}

// The listener is gone while its run goes on (only the end of the run should close it): the
// engine's second handle must not keep the port open, completing handshakes nobody accepts.
void release_listener_control(EngineState& engine, std::uint32_t generation) {
  std::scoped_lock lock(engine.listener_mutex);
  if (!run_is_current(engine, generation) || !engine.listener_control.valid()) return;
  std::fputs("brackenfly: the listening socket failed; no more connections are accepted\n", stderr);
  shutdown_both(engine.listener_control);
  engine.listener_control.close();
  engine.listen_port.store(0);
}

// Admission over the table as it is now; the connection to close first, if any. Only this
// thread adds inbound connections, so the table cannot fill behind the decision's back
// (outbound ones may come meanwhile: one over at most for each dial in flight).
struct Admitted {
  bool admit = false;
  std::shared_ptr<Connection> evict;
};

Admitted admit(EngineState& engine, Ipv4Address from) {
  std::vector<AdmissionEntry> table;
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::shared_lock lock(engine.connections_mutex);
    table.reserve(engine.connections.size());
    connections.reserve(engine.connections.size());
    for (const auto& [key, connection] : engine.connections) {
      AdmissionEntry entry;
      if (const auto& admission = connection->admission()) {
        entry.from = admission->from;
        entry.since = admission->at;
      }
      entry.greeted = !connection->learned_peer_id().empty();
      table.push_back(entry);
      connections.push_back(connection);
    }
  }
  AdmissionDecision decision = decide_admission(table, from, engine.admission_limits);
  Admitted admitted{decision.admit, nullptr};
  if (decision.evict) admitted.evict = connections[*decision.evict];
  return admitted;
}

void take_connection(Socket accepted, const std::shared_ptr<EngineState>& engine,
                     std::uint32_t generation) {
  // A peer gone before it was looked at needs no place.
  auto from = peer_address(accepted);
  if (!from) return;
  Admitted admitted = admit(*engine, *from);
  if (!admitted.admit) return;  // closed as `accepted` goes
  // Makes room: its reader ends it quietly, failing its transfers as for any connection
  // closed on this side.
  if (admitted.evict) remove_connection(*engine, *admitted.evict);
  set_no_delay(accepted);
  auto made = make_connection(std::string(INBOUND_KEY_PREFIX) + new_uuid_text(),
                              std::move(accepted), engine->write_timeout);
  if (!made) return;
  std::shared_ptr<Connection> connection = std::move(*made);
  connection->set_admission(Connection::Admission{*from, Clock::now()});
  if (!insert_connection(*engine, connection, generation)) return;
  start_reader(connection, engine, generation);
  send_hello(*engine, *connection);
}

void run_accept_loop(Socket listener, std::shared_ptr<EngineState> engine,
                     std::uint32_t generation) {
  RetryPause pause;
  for (;;) {
    auto accepted = accept_connection(listener);
    // A stale run closes what it accepted (and its listener, as `listener` goes) ungreeted.
    if (!run_is_current(*engine, generation)) return;
    if (!accepted) {
      if (is_listener_gone(accepted.error())) {
        release_listener_control(*engine, generation);
        return;
      }
      wait_out(*engine, generation, pause.failed(accepted.error()));
      continue;
    }
    pause.succeeded();
    take_connection(std::move(*accepted), engine, generation);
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
  const std::vector<std::string_view> caps = own_caps(engine);
  auto frame = encode_control_frame(build_hello(current_peer_id(engine), engine.device_name, caps));
  if (!frame) return;
  (void)connection.send_greeting(std::move(*frame));
}

}  // namespace bf
