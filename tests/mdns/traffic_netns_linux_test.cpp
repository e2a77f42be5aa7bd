// What a responder puts on a link: a record at most once a second however often it is asked,
// and a name taken by another host after it was announced is given up.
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

using TrafficOnLink = test::OnLink;

bool answers_pointer_to(const DnsMessage& message, const DnsName& target) {
  for (const auto& record : message.answers) {
    const auto* ptr = std::get_if<PtrData>(&record.data);
    if (record.type == rr_type::PTR && ptr != nullptr && same_name(ptr->target, target)) {
      return true;
    }
  }
  return false;
}

TEST_F(TrafficOnLink, FiftyPointerQueriesInFiveSecondsGetAtMostSixMulticastAnswers) {
  make(2);
  if (IsSkipped()) return;
  auto a = start(1);
  ASSERT_TRUE(a);
  auto me = instance("Busy-5050", 5050);
  ASSERT_TRUE(a->register_service(me).ok());
  const DnsName target = *parse_name(full_service_name(me));
  // The second announcement goes a second after the first: let it pass.
  std::this_thread::sleep_for(1500ms);

  int answers = 0;
  bool asked = false;
  ASSERT_TRUE(links_->run_in(2, [&] {
    auto socket = MulticastSocket::open(MDNS_PORT);
    ASSERT_TRUE(socket.ok());
    auto interfaces = list_multicast_interfaces();
    ASSERT_EQ(interfaces.size(), 1u);
    ASSERT_TRUE(socket->join(interfaces[0]).ok());
    DnsMessage query;
    query.questions.push_back(DnsQuestion{*parse_name(TYPE), rr_type::PTR, CLASS_IN, false});
    auto bytes = encode_message(query);
    ASSERT_TRUE(bytes.ok());
    auto start = std::chrono::steady_clock::now();
    int sent = 0;
    // 50 queries 100 ms apart, then time for the last answer to come.
    while (std::chrono::steady_clock::now() < start + 5600ms) {
      if (sent < 50 && std::chrono::steady_clock::now() >= start + sent * 100ms) {
        (void)socket->send_multicast(interfaces[0].index, *bytes);
        ++sent;
      }
      socket->wait(10ms);
      while (auto packet = socket->receive()) {
        auto message = decode_message(packet->bytes);
        if (message && message->is_response() && answers_pointer_to(*message, target)) ++answers;
      }
    }
    asked = sent == 50;
  }));
  ASSERT_TRUE(asked);
  EXPECT_GE(answers, 1) << "the responder never answered";
  EXPECT_LE(answers, 6);
}

// Both hosts announce one name while they cannot hear each other, as two copies of one
// configuration on two links that are later joined. Once they hear each other, exactly one
// gives the name up; the other keeps answering for it.
TEST_F(TrafficOnLink, ANameAnnouncedByTwoHostsIsGivenUpByOne) {
  make(2);
  if (IsSkipped()) return;
  ResponderConfig quick;
  quick.interface_rescan = 300ms;
  auto a = start(1, quick);
  auto b = start(2, quick);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(links_->shell(2, "ip link set eth0 down"), 0);
  ASSERT_TRUE(a->register_service(instance("Twin-7777", 7001)).ok());
  ASSERT_TRUE(b->register_service(instance("Twin-7777", 7002)).ok());
  const std::string full = full_service_name(instance("Twin-7777", 7001));
  ASSERT_EQ(links_->shell(2, "ip link set eth0 up"), 0);

  std::vector<std::string> lost_a;
  std::vector<std::string> lost_b;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && lost_a.empty() && lost_b.empty()) {
    std::this_thread::sleep_for(100ms);
    auto more_a = a->lost_names();
    auto more_b = b->lost_names();
    lost_a.insert(lost_a.end(), more_a.begin(), more_a.end());
    lost_b.insert(lost_b.end(), more_b.begin(), more_b.end());
  }
  ASSERT_NE(lost_a.empty(), lost_b.empty()) << "exactly one host gives the name up";
  EXPECT_EQ(lost_a.empty() ? lost_b : lost_a, std::vector<std::string>{full});

  // The one that kept the name still answers for it, on its own port.
  auto& keeper = lost_a.empty() ? a : b;
  auto& loser = lost_a.empty() ? b : a;
  std::uint16_t kept_port = lost_a.empty() ? 7001 : 7002;
  auto seen = loser->browse(TYPE);
  ASSERT_TRUE(seen.ok());
  auto resolved = wait_for(*seen, kind_for(BrowseEventKind::Resolved, full), 5s);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->port, kept_port);
  // Nothing more is lost once it is settled.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(keeper->lost_names().empty());
}

}  // namespace
}  // namespace bf::mdns
