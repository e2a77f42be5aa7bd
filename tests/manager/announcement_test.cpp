// When discovery loses a device's records: a device with a greeted connection stays connected
// (among many devices, answers get lost and records flushed while the device is still there),
// and goes from the list when that connection ends; one without goes at once.
#include <string>

#include "engine_fixture.h"
#include "manager/engine/command_loop.h"
#include "manager/peers/peer_list.h"

namespace bf::test {
namespace {

constexpr const char* LAB = "Lab-b2b2";

class Announcement : public ConnectedEngines {
 protected:
  static bool listed(const EngineState& engine, PeerStatus status) {
    auto peer = find_peer(engine, LAB);
    return peer && peer->status == status;
  }
  bool text_arrives(const std::string& text) {
    execute_command(*b, SendText{text, "Desk-a1a1"});
    return wait_until([&] {
      for (const auto& received : copy_snapshot(*a).received_texts) {
        if (received.text == text) return true;
      }
      return false;
    });
  }
};

TEST_F(Announcement, AGreetedDeviceStaysConnectedAndGoesWithItsConnection) {
  withdraw_announcement(*a, LAB);
  EXPECT_TRUE(listed(*a, PeerStatus::Connected));
  EXPECT_TRUE(text_arrives("still here")) << "the connection did not survive";
  EXPECT_EQ(connection_count(*a), 1u);

  stop_and_drain(b);
  // Not left Nearby: nothing announces it any more.
  EXPECT_TRUE(wait_until([&] { return !find_peer(*a, LAB); }));
}

TEST_F(Announcement, ADeviceAnnouncedAgainStaysNearbyAfterItsConnection) {
  withdraw_announcement(*a, LAB);
  note_announcement(*a, LAB);
  stop_and_drain(b);
  EXPECT_TRUE(wait_until([&] { return listed(*a, PeerStatus::Nearby); }));
}

TEST_F(Announcement, ADeviceWithoutAConnectionGoesAtOnce) {
  disconnect_peer(*a, LAB);
  ASSERT_TRUE(listed(*a, PeerStatus::Nearby));
  withdraw_announcement(*a, LAB);
  EXPECT_FALSE(find_peer(*a, LAB).has_value());
}

}  // namespace
}  // namespace bf::test
