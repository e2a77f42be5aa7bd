// Gone means gone: a peer that vanished without goodbyes leaves the browse when it stops
// answering, when our link goes, or when our address changes; a peer that still answers
// stays. And a peer is still found when the link is full of records nobody asked for.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "mdns/on_link.h"

namespace bf::mdns {
namespace {

using namespace std::chrono_literals;
using test::instance;
using test::kind_for;
using test::TYPE;
using test::wait_for;

class GoneOnLink : public test::OnLink {
 protected:
  // Peers live in namespaces 1 and 3, the browser in 2; the browser has resolved both.
  void start_peers_and_browser() {
    make(3);
    if (IsSkipped()) return;
    ResponderConfig quick;
    // Past the one second in which a peer may leave a repeated question unanswered, because
    // it multicast the answer just before.
    quick.reconfirm_wait = 3s;
    quick.interface_rescan = 500ms;
    alive_ = start(1);
    silent_ = start(3);
    browser_ = start(2, quick);
    ASSERT_TRUE(alive_ && silent_ && browser_);
    ASSERT_TRUE(alive_->register_service(instance("Alive-1a1a", 7101)).ok());
    ASSERT_TRUE(silent_->register_service(instance("Silent-3c3c", 7103)).ok());
    auto stream = browser_->browse(TYPE);
    ASSERT_TRUE(stream.ok());
    sees_.emplace(std::move(*stream));
    // Either may come first.
    bool alive_seen = false;
    bool silent_seen = false;
    wait_for(
        *sees_,
        [&](const BrowseEvent& e) {
          if (e.kind == BrowseEventKind::Resolved) {
            alive_seen = alive_seen || e.full_name == alive_name;
            silent_seen = silent_seen || e.full_name == silent_name;
          }
          return alive_seen && silent_seen;
        },
        5s);
    ASSERT_TRUE(alive_seen && silent_seen);
  }

  // Cuts the silent peer off the link: no goodbyes, no answers.
  void silence() { ASSERT_EQ(links_->shell(3, "ip link set eth0 down"), 0); }

  // Which of the two the browser reports removed within `limit`.
  std::pair<bool, bool> removed_within(std::chrono::milliseconds limit) {
    bool alive_gone = false;
    bool silent_gone = false;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto event = sees_->next_for(100ms);
      if (!event || event->kind != BrowseEventKind::Removed) continue;
      alive_gone = alive_gone || event->full_name == alive_name;
      silent_gone = silent_gone || event->full_name == silent_name;
    }
    return {alive_gone, silent_gone};
  }

  const std::string alive_name = "Alive-1a1a._brackenfly._tcp.local.";
  const std::string silent_name = "Silent-3c3c._brackenfly._tcp.local.";
  std::unique_ptr<Responder> alive_;
  std::unique_ptr<Responder> silent_;
  std::unique_ptr<Responder> browser_;
  std::optional<BrowseStream> sees_;
};

// The engine's call when a connection to a peer is lost or refused.
TEST_F(GoneOnLink, ReconfirmDropsTheSilentPeerAndKeepsTheLiveOne) {
  start_peers_and_browser();
  if (IsSkipped() || HasFatalFailure()) return;
  silence();
  browser_->reconfirm_instance(alive_name);
  browser_->reconfirm_instance(silent_name);
  // Within the doubt wait and a little; the records' lifetimes would have taken minutes.
  auto [alive_gone, silent_gone] = removed_within(5s);
  EXPECT_FALSE(alive_gone);
  EXPECT_TRUE(silent_gone);
}

// Other hosts' queries that the silent peer leaves unanswered are enough on their own.
TEST_F(GoneOnLink, QueriesNobodyAnswersDropTheSilentPeer) {
  start_peers_and_browser();
  if (IsSkipped() || HasFatalFailure()) return;
  silence();
  // A newcomer browses: its first queries carry no known answers, so every owner answers.
  auto newcomer = start(1);
  ASSERT_TRUE(newcomer);
  auto newcomer_sees = newcomer->browse(TYPE);
  ASSERT_TRUE(newcomer_sees.ok());
  auto [alive_gone, silent_gone] = removed_within(6s);
  EXPECT_FALSE(alive_gone);
  EXPECT_TRUE(silent_gone);
}

TEST_F(GoneOnLink, AnAddressChangeKeepsOnlyPeersThatAnswerAgain) {
  start_peers_and_browser();
  if (IsSkipped() || HasFatalFailure()) return;
  silence();
  // The new address takes over as the old one goes, so the link never lacks one.
  ASSERT_EQ(links_->shell(2, "sysctl -q -w net.ipv4.conf.eth0.promote_secondaries=1"), 0);
  ASSERT_EQ(links_->shell(2, "ip addr add 10.77.1.2/16 dev eth0"), 0);
  ASSERT_EQ(links_->shell(2, "ip addr del 10.77.0.2/16 dev eth0"), 0);
  auto [alive_gone, silent_gone] = removed_within(5s);
  EXPECT_FALSE(alive_gone);
  EXPECT_TRUE(silent_gone);
}

TEST_F(GoneOnLink, OurLinkGoingDownTakesWhatWasHeardOnIt) {
  start_peers_and_browser();
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(links_->shell(2, "ip link set eth0 down"), 0);
  auto [alive_gone, silent_gone] = removed_within(3s);
  EXPECT_TRUE(alive_gone);
  EXPECT_TRUE(silent_gone);
}

// 4,200 long-lived pointers to instances that never resolve, more than the cache holds:
// the oldest make room, and a real peer that announces afterwards is found at once.
TEST_F(GoneOnLink, APeerIsFoundAmongThousandsOfForeignRecords) {
  make(3);
  if (IsSkipped()) return;
  auto browser = start(2);
  auto peer = start(1);
  ASSERT_TRUE(browser && peer);
  auto sees = browser->browse(TYPE);
  ASSERT_TRUE(sees.ok());

  std::optional<MulticastSocket> flooder;
  ASSERT_TRUE(links_->run_in(3, [&] {
    auto opened = MulticastSocket::open(MDNS_PORT);
    if (opened) flooder.emplace(std::move(*opened));
  }));
  ASSERT_TRUE(flooder);
  auto type = parse_name(TYPE);
  ASSERT_TRUE(type.ok());
  constexpr int FOREIGN = 4200;
  DnsMessage flood;
  flood.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
  auto send = [&] {
    auto bytes = encode_message(flood);
    ASSERT_TRUE(bytes.ok());
    flooder->send_unicast(MDNS_GROUP_V4, MDNS_PORT, *bytes);
    flood.answers.clear();
    std::this_thread::sleep_for(5ms);
  };
  for (int i = 0; i < FOREIGN; ++i) {
    DnsName fake = join_names(DnsName{{"Fake-" + std::to_string(i)}}, *type);
    flood.answers.push_back(
        DnsRecord{*type, rr_type::PTR, CLASS_IN, false, 0x7FFFFFFF, PtrData{fake}});
    if (flood.answers.size() == 300) send();
  }
  if (!flood.answers.empty()) send();

  ASSERT_TRUE(peer->register_service(instance("Real-9f9f", 7109)).ok());
  auto found =
      wait_for(*sees, kind_for(BrowseEventKind::Resolved, "Real-9f9f._brackenfly._tcp.local."), 2s);
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace bf::mdns
