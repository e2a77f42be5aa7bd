// Outbound connections: what the peer list shows after an attempt succeeds or fails.
#include "manager/peers/connect.h"
#include "engine_fixture.h"
#include "manager/peers/peer_list.h"

namespace bf::test {
namespace {

class ConnectTest : public EngineTest {
 protected:
  ConnectRequest request_to(std::uint16_t port, const std::string& id) {
    return ConnectRequest{id,   "Discovered",  engine, engine->generation.load(),
                          port, {127, 0, 0, 1}};
  }
};

// Refused may mean restarting: the peer stays listed, and discovery drops it once it stops
// answering.
TEST_F(ConnectTest, RefusedPeerStaysListedAsNearby) {
  auto listener = listen_tcp_any_ipv4();
  ASSERT_TRUE(listener.ok());
  std::uint16_t dead_port = *local_port(*listener);
  listener->close();
  upsert_peer(*engine, "Gone-1", "Gone", PeerStatus::Connecting);
  auto result = connect_to_peer(request_to(dead_port, "Gone-1"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, ECONNREFUSED);
  EXPECT_EQ(find_peer(*engine, "Gone-1"), (Peer{"Gone-1", "Gone", PeerStatus::Nearby}));
  EXPECT_EQ(connection_count(*engine), 0u);
}

TEST_F(ConnectTest, OutboundPeerKeepsItsDiscoveredIdAfterTheHello) {
  TempDir other_home;
  auto other = make_engine(other_home.path(), "Lab", "b2b2");
  start_networking(other);
  // Listed twice, as discovery may have it: under the id it resolved and under the hello's.
  upsert_peer(*engine, "Lab-b2b2", "Lab", PeerStatus::Nearby);
  upsert_peer(*engine, "Lab-resolved", "Discovered", PeerStatus::Connecting);
  ASSERT_TRUE(connect_to_peer(request_to(other->listen_port.load(), "Lab-resolved")).ok());
  ASSERT_TRUE(wait_until([&] { return copy_snapshot(*engine).any_connected; }));
  ASSERT_TRUE(wait_until([&] { return !find_peer(*engine, "Lab-b2b2"); }));
  EXPECT_EQ(find_peer(*engine, "Lab-resolved"),
            (Peer{"Lab-resolved", "Lab", PeerStatus::Connected}));
  // The other side lists this one under its hello.
  ASSERT_TRUE(wait_until([&] { return find_peer(*other, "Desk-a1a1").has_value(); }));
  EXPECT_EQ(find_peer(*other, "Desk-a1a1")->status, PeerStatus::Connected);
  stop_and_drain(other);
}

TEST_F(ConnectTest, AttemptOutlivingItsRunAddsNoConnection) {
  TempDir other_home;
  auto other = make_engine(other_home.path(), "Lab", "b2b2");
  start_networking(other);
  auto request = request_to(other->listen_port.load(), "Lab-b2b2");
  stop_networking(*engine);
  start_networking(engine);
  EXPECT_FALSE(connect_to_peer(request).ok());
  EXPECT_EQ(connection_count(*engine), 0u);
  EXPECT_FALSE(find_peer(*engine, "Lab-b2b2"));
  stop_and_drain(other);
}

// An address typed in the settings window has no row in the list: its failure is said on the
// status line, with the address and the reason.
TEST_F(ConnectTest, ATypedAddressThatCannotBeReachedIsSaidOnTheStatusLine) {
  auto listener = listen_tcp_any_ipv4();
  ASSERT_TRUE(listener.ok());
  const std::string typed = " 127.0.0.1:" + std::to_string(*local_port(*listener)) + " ";
  listener->close();
  ASSERT_TRUE(connect_to_address(engine, typed));
  std::optional<std::string> status;
  ASSERT_TRUE(wait_until([&] {
    status = copy_snapshot(*engine).status_text;
    return status.has_value();
  }));
  EXPECT_EQ(status->rfind("无法连接到 127.0.0.1:", 0), 0u) << *status;
  EXPECT_EQ(connection_count(*engine), 0u);
}

}  // namespace
}  // namespace bf::test
