// Reaching peers: which addresses are tried first, which of two crossing connections both
// sides keep, and when the connect planner dials (at once, after the peer's silence, again
// after a refusal, ahead of a flood of dead announcements).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "engine_fixture.h"
#include "manager/connections/connection.h"
#include "manager/peers/connect.h"
#include "manager/peers/connect_decision.h"
#include "manager/peers/connect_planner.h"
#include "manager/peers/peer_list.h"
#include "mdns/netns.h"

namespace bf::test {
namespace {

TEST(ConnectDecision, AddressesOnOurOwnNetworksComeFirst) {
  const std::vector<mdns::Ipv4Interface> networks = {
      {2, "eth0", {{192, 168, 1, 20}}, {{255, 255, 255, 0}}},
      {3, "br0", {{10, 77, 0, 1}}, {{255, 255, 0, 0}}}};
  const std::vector<Ipv4Address> own = {{192, 168, 1, 20}};
  struct Case {
    const char* what;
    std::vector<Ipv4Address> resolved;
    std::vector<Ipv4Address> want;
  };
  const std::vector<Case> cases = {
      {"VPN address listed first goes last",
       {{100, 64, 0, 7}, {192, 168, 1, 30}},
       {{192, 168, 1, 30}, {100, 64, 0, 7}}},
      {"order kept inside each group",
       {{172, 16, 0, 2}, {10, 77, 3, 9}, {172, 16, 0, 1}, {192, 168, 1, 31}},
       {{10, 77, 3, 9}, {192, 168, 1, 31}, {172, 16, 0, 2}, {172, 16, 0, 1}}},
      {"loopback, own and repeated addresses dropped",
       {{127, 0, 0, 1}, {192, 168, 1, 20}, {192, 168, 1, 30}, {192, 168, 1, 30}},
       {{192, 168, 1, 30}}},
      {"nothing usable", {{127, 0, 0, 1}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(order_peer_addresses(c.resolved, networks, own), c.want);
  }
}

TEST(ConnectDecision, CrossingConnectionsSettleOnTheOneTheSmallerIdDialed) {
  struct Case {
    const char* what;
    const char* own;
    const char* peer;
    const char* newer;
    const char* older;
    bool newer_wins;
  };
  const std::vector<Case> cases = {
      {"we are smaller, ours is older", "a-1", "b-2", "incoming-x", "b-2", false},
      {"we are smaller, ours is newer", "a-1", "b-2", "b-2", "incoming-x", true},
      {"peer is smaller, its dial is older", "b-2", "a-1", "a-1", "incoming-x", false},
      {"peer is smaller, its dial is newer", "b-2", "a-1", "incoming-x", "a-1", true},
      {"the peer connected again", "a-1", "b-2", "incoming-y", "incoming-x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(newer_connection_wins(c.own, c.peer, c.newer, c.older), c.newer_wins);
  }
}

std::vector<std::shared_ptr<Connection>> connections_of(EngineState& engine) {
  std::vector<std::shared_ptr<Connection>> all;
  std::shared_lock lock(engine.connections_mutex);
  for (const auto& [key, connection] : engine.connections) all.push_back(connection);
  return all;
}

// One connection left on each side, and it is the one "aaa" dialed: its key there is the
// peer's id, and on the other side an inbound key.
bool settled_on_smaller_dial(EngineState& a, EngineState& b) {
  auto on_a = connections_of(a);
  auto on_b = connections_of(b);
  return on_a.size() == 1 && on_b.size() == 1 && on_a[0]->key() == "bbb-2222" &&
         on_b[0]->key().starts_with("incoming-") && on_a[0]->learned_peer_id() == "bbb-2222" &&
         on_b[0]->learned_peer_id() == "aaa-1111";
}

TEST(CrossingDials, BothSidesKeepTheSameOneConnection) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    TempDir home;
    auto a = make_engine(home.path() / "a", "aaa", "1111");
    auto b = make_engine(home.path() / "b", "bbb", "2222");
    start_networking(a);
    start_networking(b);
    std::atomic<int> ready{0};
    auto dial = [&](std::shared_ptr<EngineState> from, std::shared_ptr<EngineState> to,
                    std::string to_id) {
      ConnectRequest request{
          to_id, to_id, from, from->generation.load(), to->listen_port.load(), {127, 0, 0, 1}};
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      (void)connect_to_peer(request);
    };
    std::thread from_a(dial, a, b, "bbb-2222");
    std::thread from_b(dial, b, a, "aaa-1111");
    from_a.join();
    from_b.join();
    EXPECT_TRUE(wait_until([&] { return settled_on_smaller_dial(*a, *b); }, 5s));
    EXPECT_EQ(find_peer(*a, "bbb-2222")->status, PeerStatus::Connected);
    EXPECT_EQ(find_peer(*b, "aaa-1111")->status, PeerStatus::Connected);
    stop_and_drain(a);
    stop_and_drain(b);
  }
}

// A port nobody listens on, that a later engine can take.
std::uint16_t free_port() {
  auto listener = listen_tcp_any_ipv4();
  return listener ? local_port(*listener).value() : 0;
}

class PlannerOnLoopback : public ::testing::Test {
 protected:
  void TearDown() override {
    stop_and_drain(a);
    stop_and_drain(b);
  }
  bool connected(const std::string& id) {
    auto peer = find_peer(*a, id);
    return peer && peer->status == PeerStatus::Connected;
  }

  TempDir home;
  std::shared_ptr<EngineState> a;
  std::shared_ptr<EngineState> b;
};

TEST_F(PlannerOnLoopback, ARefusedPeerThatListensAgainIsConnectedAtItsNextAnnouncement) {
  a = make_engine(home.path() / "a", "aaa", "1111");
  start_networking(a);
  std::atomic<int> doubts{0};
  auto planner = ConnectPlanner::start(a, a->generation.load(),
                                       [&](const std::string&) { doubts.fetch_add(1); });
  const std::uint16_t port = free_port();
  upsert_peer(*a, "bbb-2222", "bbb", PeerStatus::Nearby);
  planner->resolved("bbb-2222", "bbb", {{127, 0, 0, 1}}, port);
  ASSERT_TRUE(wait_until([&] { return doubts.load() > 0; }, 5s)) << "no attempt was made";
  // Refused is not gone: the peer stays listed until discovery stops hearing it.
  auto listed = find_peer(*a, "bbb-2222");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, PeerStatus::Nearby);

  b = make_engine(home.path() / "b", "bbb", "2222");
  b->requested_port = port;
  start_networking(b);
  ASSERT_EQ(b->listen_port.load(), port);
  planner->resolved("bbb-2222", "bbb", {{127, 0, 0, 1}}, port);
  EXPECT_TRUE(wait_until([&] { return connected("bbb-2222"); }, 10s));
}

TEST_F(PlannerOnLoopback, TheLargerIdDialsWhenThePeerStaysSilent) {
  a = make_engine(home.path() / "a", "zzz", "9999");
  b = make_engine(home.path() / "b", "aaa", "0000");
  start_networking(a);
  start_networking(b);
  PlannerLimits limits;
  limits.hello_wait = std::chrono::milliseconds(300);
  auto planner = ConnectPlanner::start(a, a->generation.load(), nullptr, limits);
  upsert_peer(*a, "aaa-0000", "aaa", PeerStatus::Nearby);
  // "aaa" should dial but never does (its own side has no planner here).
  planner->resolved("aaa-0000", "aaa", {{127, 0, 0, 1}}, b->listen_port.load());
  EXPECT_TRUE(wait_until([&] { return connected("aaa-0000"); }, 5s));
}

// Forty peers announced at once, every one refusing: the attempts start as a trickle (a
// burst as large as the parallel attempts, then the start rate), not eight on every tick.
TEST_F(PlannerOnLoopback, PeersAnnouncedAtOnceAreDialedAtTheStartRate) {
  a = make_engine(home.path() / "a", "aaa", "1111");
  start_networking(a);
  std::mutex mutex;
  std::set<std::string> tried;  // guarded by mutex
  PlannerLimits limits;
  limits.attempts_per_second = 10;
  auto planner = ConnectPlanner::start(
      a, a->generation.load(),
      [&](const std::string& id) {
        std::scoped_lock lock(mutex);
        tried.insert(id);
      },
      limits);
  const std::uint16_t port = free_port();
  constexpr int PEERS = 40;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < PEERS; ++i) {
    planner->resolved("bbb-" + std::to_string(1000 + i), "bbb", {{127, 0, 0, 1}}, port);
  }
  const bool all_tried = wait_until(
      [&] {
        std::scoped_lock lock(mutex);
        return tried.size() == PEERS;
      },
      30s);
  const auto took = std::chrono::steady_clock::now() - start;
  planner.reset();
  stop_and_drain(a);  // no attempt reports to `tried` any more
  ASSERT_TRUE(all_tried);
  // (40 - 8) attempts at 10 a second after the first burst: 3.2 s at the least.
  EXPECT_GE(took, 3s);
}

// The status line's hint that multicast may be blocked: set once no device at all has been
// listed for the whole interval, cleared as soon as one is.
TEST_F(PlannerOnLoopback, NobodyFoundIsSaidOnlyWhileNoDeviceIsListed) {
  a = make_engine(home.path() / "a", "aaa", "1111");
  start_networking(a);
  PlannerLimits limits;
  limits.lonely_after = std::chrono::milliseconds(400);
  auto nobody_found = [&] {
    std::shared_lock lock(a->snapshot_mutex);
    return a->snapshot.nobody_found;
  };
  auto planner = ConnectPlanner::start(a, a->generation.load(), nullptr, limits);
  EXPECT_FALSE(nobody_found()) << "said before the interval ran out";
  ASSERT_TRUE(wait_until(nobody_found, 5s));

  upsert_peer(*a, "bbb-2222", "bbb", PeerStatus::Nearby);
  EXPECT_TRUE(wait_until([&] { return !nobody_found(); }, 5s));
  // A device listed keeps it away, however long.
  std::this_thread::sleep_for(limits.lonely_after * 2);
  EXPECT_FALSE(nobody_found());
}

// Two engines in one private namespace, networking there while a test body runs. SILENT
// has a made-up hardware address: SYNs to it leave and nothing ever answers, as over a dead
// VPN route; any other unused address on the link fails once its ARP requests go unanswered.
class PlannerOnALink : public ::testing::Test {
 protected:
  static constexpr Ipv4Address SILENT{10, 77, 0, 50};
  static constexpr Ipv4Address B_ADDRESS{10, 77, 0, 1};

  void SetUp() override {
    std::string why;
    links_ = Namespaces::create(1, why);
    if (!links_) GTEST_SKIP() << why;
    ASSERT_EQ(
        links_->shell(1, "ip neigh add 10.77.0.50 lladdr 02:00:0a:4d:00:32 dev eth0 nud permanent"),
        0);
    a = make_engine(home_.path() / "a", "aaa", "1111");
    b = make_engine(home_.path() / "b", "bbb", "2222");
  }
  template <class Body>
  void on_link(Body&& body) {
    if (!links_) return;
    ASSERT_TRUE(links_->run_in(1, [&] {
      start_networking(a);
      start_networking(b);
      body();
      stop_networking(*a);
      stop_networking(*b);
    }));
  }
  bool b_connected() const {
    auto peer = find_peer(*a, "bbb-2222");
    return peer && peer->status == PeerStatus::Connected;
  }
  // Dials of this namespace still waiting for an answer (SYN sent) to an address `to` accepts;
  // read on a thread inside the namespace.
  template <class To>
  static std::size_t dials_waiting(To to) {
    std::ifstream table("/proc/thread-self/net/tcp");
    std::string line;
    std::getline(table, line);  // the header
    std::size_t count = 0;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state != "02" || remote.size() < 8) continue;  // 02: SYN_SENT
      // The address in host byte order, written in hexadecimal: 10.77.0.50 is "32004D0A".
      auto raw = static_cast<std::uint32_t>(std::stoul(remote.substr(0, 8), nullptr, 16));
      Ipv4Address address{static_cast<std::uint8_t>(raw), static_cast<std::uint8_t>(raw >> 8),
                          static_cast<std::uint8_t>(raw >> 16),
                          static_cast<std::uint8_t>(raw >> 24)};
      if (to(address)) ++count;
    }
    return count;
  }
  static bool dialing_silent() {
    return dials_waiting([](const Ipv4Address& address) { return address == SILENT; }) > 0;
  }

  std::shared_ptr<EngineState> a;
  std::shared_ptr<EngineState> b;

 private:
  std::optional<Namespaces> links_;
  TempDir home_;
};

// A peer on two links whose announcement over the dead one lands first: the attempt on that
// lone address learns the live one a moment later and moves on after its slice, instead of
// waiting out the full connect time.
TEST_F(PlannerOnALink, AnAddressLearntWhileDialingASilentOneIsTriedWithinItsSlice) {
  bool reached = false;
  on_link([&] {
    auto planner = ConnectPlanner::start(a, a->generation.load(), nullptr);
    const std::uint16_t port = b->listen_port.load();
    upsert_peer(*a, "bbb-2222", "bbb", PeerStatus::Nearby);
    planner->resolved("bbb-2222", "bbb", {SILENT}, port);
    ASSERT_TRUE(wait_until(dialing_silent, 5s));
    planner->resolved("bbb-2222", "bbb", {SILENT, B_ADDRESS}, port);
    // A slice is 2 s; the full wait on a lone address would be 30 s.
    reached = wait_until([&] { return b_connected(); }, 6s);
  });
  EXPECT_TRUE(reached);
}

// A peer that waited past the queue's longest wait for a free attempt slot is dropped from
// the queue, not dialed when a slot frees later, and dialed again at its next announcement.
TEST_F(PlannerOnALink, AnAttemptThatWaitedTooLongIsMadeAgainAtTheNextAnnouncement) {
  bool dialed_when_freed = true;
  bool reached = false;
  on_link([&] {
    PlannerLimits limits;
    limits.parallel_attempts = 1;
    limits.queue_wait = std::chrono::milliseconds(300);
    auto planner = ConnectPlanner::start(a, a->generation.load(), nullptr, limits);
    // The one slot stays taken by a dial nobody answers.
    upsert_peer(*a, "dead-0000", "dead", PeerStatus::Nearby);
    planner->resolved("dead-0000", "dead", {SILENT}, 4000);
    ASSERT_TRUE(wait_until(dialing_silent, 5s));
    upsert_peer(*a, "bbb-2222", "bbb", PeerStatus::Nearby);
    planner->resolved("bbb-2222", "bbb", {B_ADDRESS}, b->listen_port.load());
    // The wait itself is the subject: longer than the queue's longest wait, by a few ticks.
    std::this_thread::sleep_for(limits.queue_wait + 4 * limits.tick);
    planner->removed("dead-0000");  // the slot frees
    dialed_when_freed = wait_until([&] { return b_connected(); }, 1s);
    planner->resolved("bbb-2222", "bbb", {B_ADDRESS}, b->listen_port.load());
    reached = wait_until([&] { return b_connected(); }, 5s);
  });
  EXPECT_FALSE(dialed_when_freed) << "a dropped attempt was made without a new announcement";
  EXPECT_TRUE(reached);
}

// A live peer that lost its turn in a crowded queue is not forgotten until it announces itself
// again (that may be an hour away): it comes back after the longest retry wait.
TEST_F(PlannerOnALink, APeerThatLostItsTurnIsDialedAgainWithoutANewAnnouncement) {
  bool reached = false;
  on_link([&] {
    PlannerLimits limits;
    limits.parallel_attempts = 1;
    limits.queue_wait = std::chrono::milliseconds(300);
    limits.longest_backoff = std::chrono::milliseconds(1'500);
    auto planner = ConnectPlanner::start(a, a->generation.load(), nullptr, limits);
    upsert_peer(*a, "dead-0000", "dead", PeerStatus::Nearby);
    planner->resolved("dead-0000", "dead", {SILENT}, 4000);
    ASSERT_TRUE(wait_until(
        [&] {
          auto dead = find_peer(*a, "dead-0000");
          return dead && dead->status == PeerStatus::Connecting;
        },
        5s));
    upsert_peer(*a, "bbb-2222", "bbb", PeerStatus::Nearby);
    planner->resolved("bbb-2222", "bbb", {B_ADDRESS}, b->listen_port.load());
    // Longer than the queue's longest wait, while the one slot is still taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    planner->removed("dead-0000");
    reached = wait_until([&] { return b_connected(); }, 10s);
  });
  EXPECT_TRUE(reached);
}

// A dial that fails after the peer's own dial reached us says nothing about the peer being
// gone: the peer that cannot be reached at all is doubted, the connected one is not.
TEST_F(PlannerOnALink, AFailedDialToAPeerConnectedMeanwhileDoesNotDoubtIt) {
  // Shared with the attempts, which may still report after the test body is over.
  struct Doubts {
    std::mutex mutex;
    std::map<std::string, int> count;  // guarded by mutex
  };
  auto doubts = std::make_shared<Doubts>();
  auto doubted = [doubts](const std::string& id) {
    std::scoped_lock lock(doubts->mutex);
    return doubts->count[id] > 0;
  };
  bool other_doubted = false;
  bool connected_doubted = true;
  on_link([&] {
    auto planner = ConnectPlanner::start(a, a->generation.load(), [doubts](const std::string& id) {
      std::scoped_lock lock(doubts->mutex);
      ++doubts->count[id];
    });
    // Nobody listens on port 4000: after the silent address's slice, each attempt is refused.
    planner->resolved("bbb-2222", "bbb", {SILENT, B_ADDRESS}, 4000);
    planner->resolved("ccc-3333", "ccc", {SILENT, B_ADDRESS}, 4000);
    ConnectRequest to_a{"aaa-1111", "aaa", b, b->generation.load(), a->listen_port.load(),
                        B_ADDRESS};
    ASSERT_TRUE(connect_to_peer(to_a).ok());
    ASSERT_TRUE(wait_until([&] { return has_connection_for(*a, "bbb-2222"); }, 5s));
    other_doubted = wait_until([&] { return doubted("ccc-3333"); }, 10s);
    // Both attempts run side by side; the connected peer's ends at the same moment.
    connected_doubted = wait_until([&] { return doubted("bbb-2222"); }, 1s);
  });
  ASSERT_TRUE(other_doubted);
  EXPECT_FALSE(connected_doubted);
}

// 1,000 announcements of hosts that do not exist on the link, then one real peer: the real
// one is dialed ahead of the queue and connected while the dead ones still time out.
TEST_F(PlannerOnALink, ARealPeerIsConnectedDuringAFloodOfDeadOnes) {
  bool reached = false;
  on_link([&] {
    auto planner = ConnectPlanner::start(a, a->generation.load(), nullptr);
    for (int i = 0; i < 1000; ++i) {
      const std::string id = "fake-" + std::to_string(i);
      upsert_peer(*a, id, id, PeerStatus::Nearby);
      planner->resolved(id, id,
                        {{10, 77, static_cast<std::uint8_t>(100 + i / 250),
                          static_cast<std::uint8_t>(1 + i % 250)}},
                        4000);
    }
    // Every attempt slot is taken by a dead one before the real peer is announced.
    ASSERT_TRUE(wait_until(
        [] {
          return dials_waiting([](const Ipv4Address& address) {
                   return address[0] == 10 && address[1] == 77 && address[2] >= 100;
                 }) >= PlannerLimits{}.parallel_attempts;
        },
        10s));
    upsert_peer(*a, "bbb-2222", "bbb", PeerStatus::Nearby);
    planner->resolved("bbb-2222", "bbb", {B_ADDRESS}, b->listen_port.load());
    reached = wait_until([&] { return b_connected(); }, 30s);
  });
  EXPECT_TRUE(reached);
}

}  // namespace
}  // namespace bf::test
