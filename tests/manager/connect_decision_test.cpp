/*
 * Covers the steps from a discovered device to the decision to dial it. The first tests call plain
 * functions: which of two ids dials, which address is used, and how ids and display names are
 * built from discovery data. The DecisionOnEngine tests then call decide_connect on a running
 * engine and read the outcome from its peer list and connection count.
 */
#include "manager/peers/connect_decision.h"

#include <gtest/gtest.h>

#include "manager/engine/networking.h"
#include "manager/engine_fixture.h"
#include "manager/state/discovery_names.h"
#include "manager/peers/peer_list.h"

namespace bf {
namespace {

TEST(ConnectDecision, TheSmallerIdByUnsignedBytesConnects) {
  struct Case {
    std::string mine;
    std::string theirs;
    bool first;
  };
  std::vector<Case> cases = {
      {"abc-1234", "abc-12345", true},  // a prefix sorts first
      {"abc-12345", "abc-1234", false},
      {"abc-1234", "abc-1234", false},  // never both
      {"DESK-aaaa", "desk-aaaa", true},
      {std::string("x-\x7f"), std::string("x-\x80"), true},  // bytes >= 0x80 are large
      {std::string("x-\xc3\xa9"), std::string("x-z"), false},
      {"", "a", true},
  };
  // In the row with \xc3 the third bytes decide: 0xC3 is 195 and 'z' is 122, so "mine" is not
  // first. Compared as signed chars, 0xC3 would be -61 and the answer would flip.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mine + " vs " + c.theirs);
    EXPECT_EQ(id_sorts_first(c.mine, c.theirs), c.first);
  }
}

TEST(ConnectDecision, TheFirstAddressOutsideLoopbackIsChosen) {
  // The expected address needs its outer parentheses, or the macro would split the braces at their
  // commas.
  EXPECT_EQ(choose_peer_address({{127, 0, 0, 1}, {10, 77, 0, 2}, {10, 77, 0, 3}}),
            (Ipv4Address{10, 77, 0, 2}));
  // Loopback means all of 127.x.x.x, not just 127.0.0.1.
  EXPECT_EQ(choose_peer_address({{127, 0, 0, 1}, {127, 1, 2, 3}}), std::nullopt);
  EXPECT_EQ(choose_peer_address({}), std::nullopt);
}

TEST(DiscoveryNames, PeerIdIsTheFullNameUpToItsFirstDot) {
  EXPECT_EQ(peer_id_of("DESK-7-3fa8._brackenfly._tcp.local."), "DESK-7-3fa8");
  // A dot in the device name is escaped on the wire; the id stops at the escape.
  EXPECT_EQ(peer_id_of("Desk\\.7-3fa8._brackenfly._tcp.local."), "Desk\\");
  EXPECT_EQ(peer_id_of("nodot"), "nodot");
}

TEST(DiscoveryNames, PeerIdIsOneLabelWithTheSuffixKept) {
  struct Case {
    const char* what;
    std::string device;
    std::string suffix;
    std::string want;
  };
  // A DNS label holds at most 63 bytes, so the name gets 63 minus the hyphen and the suffix: 58
  // bytes beside "3fa8", 42 beside a 20-byte suffix. With 57 bytes of 'a' one byte is left, too
  // few for the three-byte character that follows.
  const std::string a57(57, 'a');
  std::vector<Case> cases = {
      {"short", "DESK-7", "3fa8", "DESK-7-3fa8"},
      {"exactly 63 bytes", std::string(58, 'a'), "3fa8", std::string(58, 'a') + "-3fa8"},
      {"one byte over", std::string(59, 'a'), "3fa8", std::string(58, 'a') + "-3fa8"},
      // Byte 58 is the middle of "设": the whole character goes.
      {"cut between characters", a57 + "设备", "3fa8", a57 + "-3fa8"},
      {"a longer stored suffix leaves less name", std::string(70, 'b'), std::string(20, 'c'),
       std::string(42, 'b') + "-" + std::string(20, 'c')},
      // Nothing can carry it: kept whole, so registration refuses it and a new one is made.
      {"a suffix too long for any name", "aaa", std::string(70, 'f'),
       "aaa-" + std::string(70, 'f')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(peer_id_for(c.device, c.suffix), c.want);
  }
  // Two long names that differ only past the cut still differ by their suffixes.
  EXPECT_NE(peer_id_for(std::string(80, 'x') + "1", "1111"),
            peer_id_for(std::string(80, 'x') + "2", "2222"));
}

TEST(DiscoveryNames, DisplayNameComesFromPeerNameOrFallsBackToTheId) {
  using Txt = std::vector<mdns::TxtProperty>;
  struct Case {
    const char* what;
    Txt txt;
    std::string want;
  };
  std::vector<Case> cases = {
      {"peerName", Txt{{"peerName", "Desk"}}, "Desk"},
      {"any letter case", Txt{{"PEERNAME", "Desk"}}, "Desk"},
      {"missing", Txt{{"other", "x"}}, "id-1"},
      {"empty value", Txt{{"peerName", ""}}, "id-1"},
      {"no value", Txt{{"peerName", std::nullopt}}, "id-1"},
      {"not UTF-8", Txt{{"peerName", "\xff\xfe"}}, "id-1"},
      {"the first one counts", Txt{{"peername", ""}, {"peerName", "Late"}}, "id-1"},
      {"Chinese", Txt{{"peerName", "我的电脑"}}, "我的电脑"},
  };
  // Keys match in any letter case and the search ends at the first match, even an empty one:
  // "peername" with no text hides the later "Late" and the id is used.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(display_name_of(c.txt, "id-1"), c.want);
  }
}

// On 127.0.0.1 with discovery off: the decision is called directly.
class DecisionOnEngine : public ::testing::Test {
 protected:
  // This engine's id is "aaa-1111"; the peer ids below are chosen to sort after or before it.
  void SetUp() override {
    engine = test::make_engine(dir.path(), "aaa", "1111");
    start_networking(engine);
  }
  void TearDown() override { test::stop_and_drain(engine); }
  // The peer must already be listed, because the lookup result is dereferenced without a check.
  PeerStatus status_of(const std::string& id) { return test::find_peer(*engine, id)->status; }

  test::TempDir dir;
  std::shared_ptr<EngineState> engine;
};

TEST_F(DecisionOnEngine, AResolutionAfterTheHelloKeepsThePeerConnected) {
  test::FakePeer peer(engine->listen_port.load());
  peer.send_hello("zzz-9999", "zzz");
  // The hello has to be processed first, otherwise the resolution below would meet an unknown
  // peer.
  ASSERT_TRUE(test::wait_until([&] {
    auto p = test::find_peer(*engine, "zzz-9999");
    return p && p->status == PeerStatus::Connected;
  }));
  decide_connect(engine, "zzz-9999", "zzz", {{10, 0, 0, 9}}, 4000, engine->generation.load());
  EXPECT_EQ(status_of("zzz-9999"), PeerStatus::Connected);
  // "aaa-1111" sorts before "zzz-9999", so dialing would be our turn; the existing connection is
  // what makes it needless.
  EXPECT_EQ(test::connection_count(*engine), 1u);
}

TEST_F(DecisionOnEngine, NoAttemptWithoutAUsableAddressOrPortLeavesThePeerNearby) {
  struct Case {
    const char* what;
    std::vector<Ipv4Address> addresses;
    std::uint16_t port;
  };
  std::vector<Case> cases = {
      {"loopback only", {{127, 0, 0, 1}}, 4000},
      {"no address", {}, 4000},
      {"port 0", {{10, 0, 0, 9}}, 0},
  };
  // Our id is the smaller one in these rows, so only the missing address or port holds the dial
  // back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    decide_connect(engine, "zzz-9999", "zzz", c.addresses, c.port, engine->generation.load());
    EXPECT_EQ(status_of("zzz-9999"), PeerStatus::Nearby);
  }
  // The larger id never dials: listed, and left to connect to us.
  decide_connect(engine, "000-0000", "zero", {{10, 0, 0, 9}}, 4000, engine->generation.load());
  // Here address and port are usable and only the id order decides: '0' (0x30) sorts before 'a'
  // (0x61).
  EXPECT_EQ(status_of("000-0000"), PeerStatus::Nearby);
  EXPECT_EQ(test::connection_count(*engine), 0u);
}

}  // namespace
}  // namespace bf
