// No host crowds out the others: a crowd of connections from one address, silent or greeted
// and trickling, against a real peer from another. Each loopback address is a host of its own.
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "loopback_hosts.h"
#include "manager/state/limits.h"

namespace bf::test {
namespace {

constexpr std::uint8_t CROWD_HOST = 2;
constexpr std::uint8_t PEER_HOST = 3;

class AdmissionTest : public EngineTest {
 protected:
  void SetUp() override {}  // each test starts its engine with the limits it needs
  void start(AdmissionLimits limits = {}) {
    engine = make_engine(home.path() / "a", "Desk", "a1a1");
    engine->admission_limits = limits;
    start_networking(engine);
    ASSERT_NE(engine->listen_port.load(), 0);
  }
  std::unique_ptr<FakePeer> peer_from(std::uint8_t host) {
    Socket socket = connect_from_loopback_host(host, port());
    EXPECT_TRUE(socket.valid()) << "from 127.0.0." << int{host};
    return std::make_unique<FakePeer>(std::move(socket));
  }
  // Greets as `id` once the engine's hello has come; false when it does not come.
  static bool greet(FakePeer& peer, const std::string& id) {
    if (!peer.read_type(wire::HELLO)) return false;
    peer.send_hello(id, id);
    return true;
  }
  // A peer from `host` that has greeted and shows as Connected.
  std::unique_ptr<FakePeer> greeted_from(std::uint8_t host, const std::string& id) {
    auto peer = peer_from(host);
    EXPECT_TRUE(greet(*peer, id));
    EXPECT_TRUE(wait_until([&] {
      auto p = find_peer(*engine, id);
      return p && p->status == PeerStatus::Connected;
    }));
    return peer;
  }
  bool text_shown(const std::string& message_id) {
    return wait_until([&] {
      for (const auto& t : copy_snapshot(*engine).received_texts) {
        if (t.message_id == message_id) return true;
      }
      return false;
    });
  }
};

TEST_F(AdmissionTest, ACrowdFromOneAddressLeavesRoomForAnotherHost) {
  struct Case {
    const char* name;
    bool crowd_greets;
  };
  const Case cases[] = {{"silent crowd", false}, {"greeted crowd that trickles", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    std::vector<std::unique_ptr<FakePeer>> crowd;
    std::size_t greeted = 0;
    for (std::size_t i = 0; i < 64; ++i) {
      crowd.push_back(peer_from(CROWD_HOST));
      if (c.crowd_greets && greet(*crowd.back(), "Crowd-" + std::to_string(i))) {
        ++greeted;
        // The first bytes of a frame that never ends: inside a frame, not idle between frames.
        crowd.back()->send_raw({0x00, 0x00, 0x10});
      }
    }
    if (c.crowd_greets) {
      EXPECT_EQ(greeted, MAX_CONNECTIONS_PER_ADDRESS);
    }
    ASSERT_TRUE(
        wait_until([&] { return connection_count(*engine) == MAX_CONNECTIONS_PER_ADDRESS; }));
    // Those beyond the address's share were closed at once, the first ones kept.
    EXPECT_TRUE(crowd.back()->closed_by_engine(2s));
    EXPECT_FALSE(crowd.front()->closed_by_engine(100ms));

    const auto asked = std::chrono::steady_clock::now();
    auto peer = peer_from(PEER_HOST);
    ASSERT_TRUE(peer->read_type(wire::HELLO, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    peer->send_hello("Phone-77", "Phone");
    peer->send(build_text_message("m1", "still reachable"));
    EXPECT_TRUE(text_shown("m1"));

    crowd.clear();
    peer.reset();
    stop_and_drain(engine);
  }
}

TEST_F(AdmissionTest, ANewcomerToAFullTableTakesThePlaceOfTheLargestCrowdsOldest) {
  start(AdmissionLimits{4, 3, 4});
  std::vector<std::unique_ptr<FakePeer>> crowd;
  for (int i = 0; i < 3; ++i)
    crowd.push_back(greeted_from(CROWD_HOST, "Crowd-" + std::to_string(i)));
  auto lone = greeted_from(PEER_HOST, "Lone-1");
  ASSERT_EQ(connection_count(*engine), 4u);

  // A second connection from an address that has one is refused.
  auto second = peer_from(PEER_HOST);
  EXPECT_TRUE(second->closed_by_engine(2s));

  auto newcomer = peer_from(4);
  ASSERT_TRUE(greet(*newcomer, "New-1"));
  newcomer->send(build_text_message("n1", "made room"));
  EXPECT_TRUE(text_shown("n1"));
  EXPECT_TRUE(crowd[0]->closed_by_engine(2s));
  EXPECT_FALSE(crowd[1]->closed_by_engine(100ms));
  EXPECT_FALSE(crowd[2]->closed_by_engine(100ms));
  EXPECT_FALSE(lone->closed_by_engine(100ms));
  // Making room is no failure the user needs to hear of.
  EXPECT_FALSE(status().has_value()) << *status();
}

}  // namespace
}  // namespace bf::test
