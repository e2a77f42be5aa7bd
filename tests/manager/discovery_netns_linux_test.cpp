// Whole engines with discovery on, each in a private network namespace: they find each
// other, exactly one connects, a refresh withdraws and re-announces, and a refused name
// gets one retry under a new identity.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "manager/engine/engine.h"
#include "manager/engine_fixture.h"
#include "mdns/netns.h"

namespace bf::test {
namespace {

class DiscoveryOnLink : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    links_ = Namespaces::create(2, why);
    if (!links_) GTEST_SKIP() << why;
  }
  void TearDown() override {
    for (auto& handle : handles_) {
      if (!handle) continue;
      std::weak_ptr<EngineState> weak = handle->shared_state();
      handle->shutdown();
      handle.reset();
      EXPECT_TRUE(wait_until([&] { return weak.expired(); }, 5s)) << "an engine thread lingers";
    }
  }

  // An engine whose networking, and so its discovery, runs inside namespace `index`.
  EngineHandle& start(int index, const std::string& device, const std::string& suffix) {
    auto engine = make_engine(dirs_[index - 1].path(), device, suffix);
    engine->discovery_enabled = true;
    handles_[index - 1] = std::make_unique<EngineHandle>(engine);
    EXPECT_TRUE(links_->run_in(index, [&] { handles_[index - 1]->start_networking(); }));
    return *handles_[index - 1];
  }
  void refresh(int index) {
    EXPECT_TRUE(links_->run_in(index, [&] { handles_[index - 1]->refresh(); }));
  }
  static bool has_status(EngineState& engine, const std::string& id, PeerStatus status) {
    auto peer = find_peer(engine, id);
    return peer && peer->status == status;
  }
  static bool has_connection_key(EngineState& engine, const std::string& key) {
    std::shared_lock lock(engine.connections_mutex);
    return std::any_of(engine.connections.begin(), engine.connections.end(),
                       [&](const auto& entry) { return entry.second->key() == key; });
  }

  std::optional<Namespaces> links_;
  TempDir dirs_[2];
  std::unique_ptr<EngineHandle> handles_[2];
};

TEST_F(DiscoveryOnLink, OnlyTheSmallerIdConnectsAndFilesAndTextsGoThrough) {
  if (IsSkipped()) return;
  auto& a = start(1, "aaa", "1111");
  auto& b = start(2, "bbb", "2222");
  ASSERT_TRUE(wait_until([&] { return has_status(a.state(), "bbb-2222", PeerStatus::Connected); }));
  ASSERT_TRUE(wait_until([&] { return has_status(b.state(), "aaa-1111", PeerStatus::Connected); }));
  EXPECT_TRUE(has_connection_key(a.state(), "bbb-2222"));
  EXPECT_FALSE(has_connection_key(b.state(), "aaa-1111")) << "the larger id dialled too";
  EXPECT_EQ(find_peer(a.state(), "bbb-2222")->display_name, "bbb");

  b.commands().send_command(SendText{"hello over mdns", "aaa-1111"});
  ASSERT_TRUE(wait_until([&] { return !a.snapshot().received_texts.empty(); }));
  EXPECT_EQ(a.snapshot().received_texts[0].text, "hello over mdns");

  auto bytes = pattern_bytes(200'000, 7);
  auto file = dirs_[0].path() / "photo.bin";
  write_file(file, bytes);
  a.commands().send_command(SendFiles{std::string("bbb-2222"), {file}});
  ASSERT_TRUE(wait_until([&] { return !b.snapshot().offers.empty(); }));
  b.commands().send_command(AcceptOffer{b.snapshot().offers[0].offer_key});
  std::optional<TransferRecord> done;
  ASSERT_TRUE(wait_until([&] {
    done = find_record(b.state(), [](const auto& r) { return r.state == state_word::COMPLETED; });
    return done.has_value();
  }));
  EXPECT_EQ(read_file(*done->location_path), bytes);
}

TEST_F(DiscoveryOnLink, ARefreshIsSeenAsRemovedThenFoundAgain) {
  if (IsSkipped()) return;
  auto& a = start(1, "aaa", "1111");
  auto& b = start(2, "bbb", "2222");
  ASSERT_TRUE(wait_until([&] { return has_status(a.state(), "bbb-2222", PeerStatus::Connected); }));
  std::uint16_t old_port = b.state().listen_port.load();

  refresh(2);
  // The goodbye removes the peer and its connection on the other side.
  EXPECT_TRUE(wait_until([&] { return !find_peer(a.state(), "bbb-2222"); }, 5s));
  EXPECT_FALSE(has_connection_key(a.state(), "bbb-2222"));
  // The new run announces on its new port, and the smaller id dials it.
  ASSERT_TRUE(wait_until([&] { return has_status(a.state(), "bbb-2222", PeerStatus::Connected); }));
  EXPECT_NE(b.state().listen_port.load(), old_port);
  EXPECT_TRUE(wait_until([&] { return has_status(b.state(), "aaa-1111", PeerStatus::Connected); }));
}

TEST_F(DiscoveryOnLink, ANameTooLongIsReplacedOnceByAFreshSuffix) {
  if (IsSkipped()) return;
  // "aaa-" and 70 more bytes: a label over 63 bytes, which no registration accepts.
  std::string long_suffix(70, 'f');
  auto& a = start(1, "aaa", long_suffix);
  auto& b = start(2, "bbb", "2222");
  std::string replaced;
  ASSERT_TRUE(wait_until([&] {
    replaced = current_peer_id(a.state());
    return replaced != "aaa-" + long_suffix;
  }));
  auto is_suffix_digit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  ASSERT_EQ(replaced.size(), 8u) << replaced;
  ASSERT_EQ(replaced.substr(0, 4), "aaa-");
  ASSERT_TRUE(std::all_of(replaced.begin() + 4, replaced.end(), is_suffix_digit)) << replaced;
  // Written just after the id changes, exactly the four characters.
  auto stored = [&] {
    std::ifstream in(a.state().config_dir / "peer_identity.txt", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  EXPECT_TRUE(wait_until([&] { return stored() == replaced.substr(4); }, 2s)) << stored();
  // The second attempt is announced under the new id.
  EXPECT_TRUE(wait_until([&] { return has_status(b.state(), replaced, PeerStatus::Connected); }));
}

TEST_F(DiscoveryOnLink, ADottedHostNameNeverListsItself) {
  if (IsSkipped()) return;
  auto& a = start(1, "laptop.example.com", "1111");
  auto& b = start(2, "bbb", "2222");
  ASSERT_TRUE(wait_until(
      [&] { return has_status(b.state(), "laptop.example.com-1111", PeerStatus::Connected); }));
  ASSERT_TRUE(wait_until([&] { return has_status(a.state(), "bbb-2222", PeerStatus::Connected); }));
  // Its own announcement has been seen by now, as the other side's has.
  for (const auto& peer : a.snapshot().peers) EXPECT_EQ(peer.id, "bbb-2222");
}

// Port 5353 held by a program that does not share it: discovery cannot start, and the
// status line says so rather than leaving an empty list that looks like a quiet network.
TEST_F(DiscoveryOnLink, AnMdnsPortHeldElsewhereIsSaidOnTheStatusLine) {
  if (IsSkipped()) return;
  int holder = -1;
  ASSERT_TRUE(links_->run_in(1, [&] {
    holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(5353);
    if (::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(holder);
      holder = -1;
    }
  }));
  ASSERT_GE(holder, 0);
  auto& a = start(1, "aaa", "1111");
  std::optional<std::string> status;
  const bool said = wait_until(
      [&] {
        status = a.snapshot().status_text;
        return status.has_value();
      },
      5s);
  ::close(holder);
  ASSERT_TRUE(said);
  EXPECT_EQ(status->rfind("无法启动设备发现：", 0), 0u) << *status;
}

// A device name over the 246 bytes a TXT string leaves it: no identity can announce it, and
// the status line says why nobody finds this device.
TEST_F(DiscoveryOnLink, ADeviceThatCannotBeAnnouncedSaysSo) {
  if (IsSkipped()) return;
  auto& a = start(1, std::string(250, 'd'), "1111");
  std::optional<std::string> status;
  ASSERT_TRUE(wait_until([&] {
    status = a.snapshot().status_text;
    return status.has_value();
  }));
  EXPECT_EQ(status->rfind("无法在网络上公布本设备：", 0), 0u) << *status;
}

// A cable pulled while nothing is being sent: no FIN, no RST ever arrives. Keepalive
// (30 s idle, then 3 unanswered probes 10 s apart) ends the connection on both sides.
TEST_F(DiscoveryOnLink, ACutLinkIsShownNotConnectedWithinNinetySeconds) {
  if (IsSkipped()) return;
  auto& a = start(1, "aaa", "1111");
  auto& b = start(2, "bbb", "2222");
  ASSERT_TRUE(wait_until([&] { return has_status(a.state(), "bbb-2222", PeerStatus::Connected); }));
  ASSERT_TRUE(wait_until([&] { return has_status(b.state(), "aaa-1111", PeerStatus::Connected); }));
  ASSERT_EQ(links_->shell(1,
                          "nft -f - <<'EOF'\n"
                          "table inet cut {\n"
                          "  chain in { type filter hook input priority 0; policy drop; }\n"
                          "  chain out { type filter hook output priority 0; policy drop; }\n"
                          "}\n"
                          "EOF"),
            0);
  EXPECT_TRUE(
      wait_until([&] { return !has_status(a.state(), "bbb-2222", PeerStatus::Connected); }, 90s));
  EXPECT_TRUE(
      wait_until([&] { return !has_status(b.state(), "aaa-1111", PeerStatus::Connected); }, 90s));
}

// Links where the side that should dial cannot: a firewall that drops its outgoing SYNs, a
// peer whose first address leads nowhere. Both still end up connected.
TEST_F(DiscoveryOnLink, TheOtherSideDialsWhenTheSmallerIdsSynsAreDropped) {
  if (IsSkipped()) return;
  ASSERT_EQ(links_->shell(1,
                          "nft -f - <<'EOF'\n"
                          "table inet drop_syn {\n"
                          "  chain out { type filter hook output priority 0; policy accept;\n"
                          "    tcp flags & (syn | ack) == syn drop\n"
                          "  }\n"
                          "}\n"
                          "EOF"),
            0);
  auto& a = start(1, "aaa", "1111");
  start(2, "bbb", "2222");
  EXPECT_TRUE(
      wait_until([&] { return has_status(a.state(), "bbb-2222", PeerStatus::Connected); }, 15s));
}

// The two hosts share a second link with lower addresses (10.76.0.0/24) over which
// multicast passes but TCP to the peer is dropped, as over a VPN that carries announcements
// and nothing else: the smaller id hears the peer on both, dials the dead address first, and
// still connects over the live one.
TEST_F(DiscoveryOnLink, APeerOnTwoLinksWhoseLowestAddressLeadsNowhereIsStillConnected) {
  if (IsSkipped()) return;
  ASSERT_EQ(std::system(("ip -n " + links_->name(1) + " link add side type veth peer name side " +
                         "netns " + links_->name(2))
                            .c_str()),
            0);
  for (int index : {1, 2}) {
    ASSERT_EQ(links_->shell(index, "sh -c 'ip addr add 10.76.0." + std::to_string(index) +
                                       "/24 dev side && ip link set side up'"),
              0);
  }
  ASSERT_EQ(links_->shell(2,
                          "nft -f - <<'EOF'\n"
                          "table inet vpn {\n"
                          "  chain in { type filter hook input priority 0; policy accept;\n"
                          "    iifname \"side\" meta l4proto tcp counter drop\n"
                          "  }\n"
                          "}\n"
                          "EOF"),
            0);
  auto& a = start(1, "aaa", "1111");
  start(2, "bbb", "2222");
  EXPECT_TRUE(
      wait_until([&] { return has_status(a.state(), "bbb-2222", PeerStatus::Connected); }, 5s));
  EXPECT_TRUE(has_connection_key(a.state(), "bbb-2222")) << "the smaller id did not dial";
}

}  // namespace
}  // namespace bf::test
