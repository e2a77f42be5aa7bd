#pragma once
// When to dial the peers one discovery run has resolved. Of two installations the one with
// the smaller id dials at once; the other dials too when no hello has come 10 s after the
// resolution (a firewall or client isolation may stop the first). A failed or refused dial
// is tried again after 1, 2, 4 … 60 s while the peer is announced; a new announcement
// starts over. At most 8 attempts run at once and at most 20 start in a second (a burst of
// 8), so dozens of peers appearing at once cost a steady trickle of dials, not a storm of
// threads and handshakes. The rest wait, those not yet tried since their announcement
// first, then those that failed least, each group newest announcement first; one that waited over
// 10 s leaves the queue and comes back after the longest retry wait (60 s) or at the peer's
// next announcement, whichever is first, so a flood of unreachable announcements cannot keep
// a real peer waiting, and a live peer that lost its turn in a crowd is not forgotten (mDNS
// announces only at start, so the next announcement may be an hour away).
//
// One planner per discovery run, started by the discovery thread and registered in the
// engine; its thread ends with the run. Every operation may be called from any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "manager/state/engine_state.h"
#include "platform/socket.h"

namespace bf {

struct PlannerLimits {
  std::chrono::milliseconds tick{100};
  std::chrono::milliseconds hello_wait{10'000};  // before the larger id dials as well
  std::chrono::milliseconds queue_wait{10'000};  // longest wait for a free attempt slot
  std::chrono::milliseconds first_backoff{1'000};
  std::chrono::milliseconds longest_backoff{60'000};
  std::size_t parallel_attempts = 8;
  double attempts_per_second = 20;  // started, on average; up to parallel_attempts at once
  std::chrono::milliseconds lonely_after{30'000};  // no device at all: hint at blocked multicast
};

class ConnectPlanner : public std::enable_shared_from_this<ConnectPlanner> {
 public:
  using Clock = std::chrono::steady_clock;
  // Called (on the planner's or an attempt's thread, no lock held) when a peer's connection
  // was lost or a dial to it failed: discovery asks the network whether it is still there.
  using Doubt = std::function<void(const std::string& peer_id)>;

  // Starts the planner's thread for this run.
  static std::shared_ptr<ConnectPlanner> start(std::shared_ptr<EngineState> engine,
                                               std::uint32_t generation, Doubt doubt,
                                               PlannerLimits limits = {});

  // A resolution (or a new announcement) of a peer: addresses in the order to try them,
  // already without this machine's own and loopback addresses.
  void resolved(const std::string& peer_id, const std::string& name,
                std::vector<Ipv4Address> addresses, std::uint16_t port);
  // The peer left the network: no more attempts.
  void removed(const std::string& peer_id);

 private:
  enum class Stage { Idle, Queued, Dialing, Parked };
  struct Target {
    std::string name;
    std::vector<Ipv4Address> addresses;
    std::uint16_t port = 0;
    Clock::time_point announced;      // newest first in the queue
    Clock::time_point waiting_since;  // since when we wait for the peer's own dial
    Clock::time_point next_try;
    Clock::time_point queued_at;
    std::chrono::milliseconds backoff{0};
    Stage stage = Stage::Idle;
    bool was_connected = false;
  };
  enum class Outcome { Connected, Failed };

  ConnectPlanner(std::shared_ptr<EngineState> engine, std::uint32_t generation, Doubt doubt,
                 PlannerLimits limits)
      : engine_(std::move(engine)),
        generation_(generation),
        doubt_(std::move(doubt)),
        limits_(limits) {}

  bool run_is_current() const;
  void run();
  void tick();
  void note_loneliness();
  void refill_start_tokens(Clock::time_point now);
  void dial(const std::string& peer_id, const Target& target);
  void finished(const std::string& peer_id, Outcome outcome);
  // What is known of the peer's addresses now; empty once it is gone.
  std::vector<Ipv4Address> addresses_of(const std::string& peer_id);

  const std::shared_ptr<EngineState> engine_;
  const std::uint32_t generation_;
  const Doubt doubt_;
  const PlannerLimits limits_;

  std::mutex mutex_;  // guards targets_ and woken_
  std::condition_variable wake_;
  std::map<std::string, Target> targets_;
  bool woken_ = false;
  Clock::time_point last_seen_anyone_ = Clock::now();  // planner thread only
  // Attempts that may start now (a token bucket refilled at attempts_per_second, holding at
  // most parallel_attempts); planner thread only.
  double start_tokens_ = static_cast<double>(limits_.parallel_attempts);
  Clock::time_point tokens_at_ = Clock::now();
};

// Tries each address in turn: a short wait for every one but the last (a dead address must
// not hide a live one for long), the full 30 s for the last.
std::chrono::milliseconds connect_timeout_for(std::size_t index, std::size_t count);

}  // namespace bf
