/*
 * Decides when each resolved peer is dialed. Announcements fill a table of targets under mutex_,
 * and one detached thread per run sweeps it, moving targets from Idle through Queued to Dialing as
 * the limits allow; one that queues too long is Parked for a while. Each attempt runs on a thread
 * of its own and reports to finished, which sets the retry delay. Dialing and doubt_ happen with
 * mutex_ released, since a dial that fails at once calls finished, which takes the same lock.
 */
#include "manager/peers/connect_planner.h"

#include <algorithm>

#include "manager/peers/connect.h"
#include "manager/peers/connect_decision.h"
#include "manager/peers/peer_list.h"
#include "manager/state/spawn.h"

namespace bf {

std::chrono::milliseconds connect_timeout_for(std::size_t index, std::size_t count) {
  using namespace std::chrono_literals;
  // Three addresses get 2 s, 2 s and 30 s: an earlier one must not hold up the next for long,
  // while the last has nothing after it to delay.
  return index + 1 < count ? 2'000ms : 30'000ms;
}

std::shared_ptr<ConnectPlanner> ConnectPlanner::start(std::shared_ptr<EngineState> engine,
                                                      std::uint32_t generation, Doubt doubt,
                                                      PlannerLimits limits) {
  std::shared_ptr<ConnectPlanner> planner(
      new ConnectPlanner(std::move(engine), generation, std::move(doubt), limits));
  // The thread's own reference keeps the planner alive until run sees that its generation is over,
  // even if the engine lets go of it first.
  spawn_detached([planner] { planner->run(); });
  return planner;
}

void ConnectPlanner::resolved(const std::string& peer_id, const std::string& name,
                              std::vector<Ipv4Address> addresses, std::uint16_t port) {
  const auto now = Clock::now();
  {
    std::scoped_lock lock(mutex_);
    auto [it, added] = targets_.try_emplace(peer_id);
    Target& target = it->second;
    // Set for a new target only: repeated announcements must not keep restarting the wait for the
    // peer's own dial.
    if (added) target.waiting_since = now;
    target.name = name;
    target.addresses = std::move(addresses);
    target.port = port;
    target.announced = now;
    // A new announcement: the peer may have come back, so the waiting starts over.
    target.backoff = std::chrono::milliseconds(0);
    target.next_try = now;
    // Queued and Dialing are left as they are, so an announcement during an attempt does not start
    // a second one.
    if (target.stage == Stage::Parked) target.stage = Stage::Idle;
    // The flag keeps a wake-up that arrives while the thread is busy in tick; a bare notify would
    // be lost then.
    woken_ = true;
  }
  wake_.notify_one();
}

void ConnectPlanner::removed(const std::string& peer_id) {
  std::scoped_lock lock(mutex_);
  auto it = targets_.find(peer_id);
  // An attempt in flight reports to an absent target, which is ignored.
  if (it != targets_.end()) targets_.erase(it);
}

bool ConnectPlanner::run_is_current() const {
  return bf::run_is_current(*engine_, generation_);
}

void ConnectPlanner::run() {
  while (run_is_current()) {
    tick();
    note_loneliness();
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, limits_.tick, [&] { return woken_; });
    woken_ = false;
  }
}

void ConnectPlanner::note_loneliness() {
  bool anyone = false;
  {
    std::scoped_lock lock(engine_->peers_mutex);
    anyone = !engine_->peers.empty();
  }
  const auto now = Clock::now();
  if (anyone) last_seen_anyone_ = now;
  // One listed peer resets the clock, so nobody_found turns true only after the list has been seen
  // empty for lonely_after.
  const bool lonely = now - last_seen_anyone_ >= limits_.lonely_after;
  std::unique_lock lock(engine_->snapshot_mutex);
  engine_->snapshot.nobody_found = lonely;
}

void ConnectPlanner::tick() {
  std::vector<std::string> ids;
  {
    std::scoped_lock lock(mutex_);
    for (const auto& [id, target] : targets_) ids.push_back(id);
  }
  // Read outside the planner's lock: the connections lock is never taken under it.
  const std::vector<bool> connected = have_connections_for(*engine_, ids);
  const std::string own_id = current_peer_id(*engine_);

  const auto now = Clock::now();
  std::vector<std::string> lost;
  std::vector<std::pair<std::string, Target>> to_dial;
  {
    std::scoped_lock lock(mutex_);
    // Peers never tried since their announcement first, then those that failed least; each
    // group newest announcement first. With starts limited per second, retries of early
    // failures must not keep the rest of a crowd from its first attempt.
    struct Waiting {
      std::chrono::milliseconds backoff;
      Clock::time_point announced;
      std::string id;
    };
    std::vector<Waiting> queue;
    std::size_t dialing = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto it = targets_.find(ids[i]);
      // The lock was released since ids was filled: a target removed meanwhile is skipped, and one
      // added meanwhile waits for the next tick.
      if (it == targets_.end()) continue;
      Target& target = it->second;
      if (connected[i]) {
        target.was_connected = true;
        target.backoff = std::chrono::milliseconds(0);
        target.waiting_since = now;
        // Dialing is not touched here; the attempt still running clears it through finished.
        if (target.stage == Stage::Queued) target.stage = Stage::Idle;
        continue;
      }
      if (target.was_connected) {
        target.was_connected = false;
        // Restarting the wait gives the side that dials first its full hello_wait to reconnect
        // before the other side tries.
        target.waiting_since = now;
        lost.push_back(ids[i]);
      }
      const bool ours = id_sorts_first(own_id, ids[i]);
      if (target.stage == Stage::Parked && now >= target.next_try) target.stage = Stage::Idle;
      // The side whose id sorts first dials at once. The other steps in only after hello_wait
      // without a connection, which covers a peer that cannot reach us.
      if (target.stage == Stage::Idle && now >= target.next_try &&
          (ours || now - target.waiting_since >= limits_.hello_wait)) {
        target.stage = Stage::Queued;
        target.queued_at = now;
      }
      // A target that got no start in time leaves the queue until longest_backoff has passed or a
      // new announcement frees it.
      if (target.stage == Stage::Queued && now - target.queued_at > limits_.queue_wait) {
        target.stage = Stage::Parked;
        target.next_try = now + limits_.longest_backoff;
      }
      if (target.stage == Stage::Dialing) ++dialing;
      if (target.stage == Stage::Queued)
        queue.push_back({target.backoff, target.announced, ids[i]});
    }
    std::sort(queue.begin(), queue.end(), [](const Waiting& a, const Waiting& b) {
      if (a.backoff != b.backoff) return a.backoff < b.backoff;
      return a.announced > b.announced;
    });
    refill_start_tokens(now);
    for (const auto& [backoff, announced, id] : queue) {
      // Each start costs a whole token. Targets not reached stay Queued and are sorted again on
      // the next tick.
      if (dialing >= limits_.parallel_attempts || start_tokens_ < 1.0) break;
      Target& target = targets_.at(id);
      target.stage = Stage::Dialing;
      ++dialing;
      start_tokens_ -= 1.0;
      // A copy, because dial reads it without the lock, when the entry may already be changed or
      // removed.
      to_dial.emplace_back(id, target);
    }
  }
  for (const auto& id : lost) {
    if (doubt_) doubt_(id);
  }
  for (const auto& [id, target] : to_dial) dial(id, target);
}

void ConnectPlanner::refill_start_tokens(Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - tokens_at_).count();
  tokens_at_ = now;
  // Elapsed time earns tokens up to a cap: at 4 starts per second and 8 parallel attempts, half a
  // second adds 2, and a long quiet spell leaves 8 rather than a larger burst.
  start_tokens_ = std::min(static_cast<double>(limits_.parallel_attempts),
                           start_tokens_ + seconds * limits_.attempts_per_second);
}

void ConnectPlanner::dial(const std::string& peer_id, const Target& target) {
  // Nothing to dial counts as a failure, so the target backs off instead of coming up again on
  // every tick.
  if (target.addresses.empty() || target.port == 0) {
    finished(peer_id, Outcome::Failed);
    return;
  }
  set_peer_status(*engine_, peer_id, PeerStatus::Connecting);
  ConnectRequest request{peer_id,     target.name, engine_,
                         generation_, target.port, target.addresses.front()};
  std::vector<Ipv4Address> more(target.addresses.begin() + 1, target.addresses.end());
  // The attempt may outlast the run, so it holds the planner for the address callback and for
  // finished.
  spawn_detached([planner = shared_from_this(), request = std::move(request),
                  more = std::move(more)] {
    const bool ok =
        connect_to_peer(request, more, [&] { return planner->addresses_of(request.peer_id); }).ok();
    planner->finished(request.peer_id, ok ? Outcome::Connected : Outcome::Failed);
  });
}

std::vector<Ipv4Address> ConnectPlanner::addresses_of(const std::string& peer_id) {
  std::scoped_lock lock(mutex_);
  auto it = targets_.find(peer_id);
  return it == targets_.end() ? std::vector<Ipv4Address>{} : it->second.addresses;
}

void ConnectPlanner::finished(const std::string& peer_id, Outcome outcome) {
  {
    std::scoped_lock lock(mutex_);
    auto it = targets_.find(peer_id);
    if (it == targets_.end()) return;
    Target& target = it->second;
    target.stage = Stage::Idle;
    if (outcome == Outcome::Connected) {
      target.backoff = std::chrono::milliseconds(0);
    } else {
      // The delay doubles up to the limit: a first backoff of 5 s and a longest of 60 s would give
      // 5, 10, 20, 40, 60, 60.
      target.backoff = target.backoff.count() == 0
                           ? limits_.first_backoff
                           : std::min(target.backoff * 2, limits_.longest_backoff);
      target.next_try = Clock::now() + target.backoff;
    }
  }
  // A peer that cannot be reached may have left without a goodbye; one whose own dial
  // reached us meanwhile has not, and doubting it would put its records, and with them the
  // connection, at the mercy of one lost answer in a crowd.
  if (outcome == Outcome::Failed && doubt_ && !has_connection_for(*engine_, peer_id)) {
    doubt_(peer_id);
  }
}

}  // namespace bf
