// A published name stays ours: across refreshes in one process and restarts of the process,
// against responses that may not claim it, and under a simultaneous probe for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "mdns/on_link.h"

namespace bf::mdns {
namespace {

using namespace std::chrono_literals;
using bf::test::run_output;
using test::instance;
using test::kind_for;
using test::TYPE;
using test::wait_for;

using NameOnLink = test::OnLink;

// The last Resolved event for `full_name` within `limit`, after the events already queued.
std::optional<BrowseEvent> settled_resolution(BrowseStream& stream, const std::string& full_name,
                                              std::uint16_t port, std::chrono::milliseconds limit) {
  return wait_for(
      stream,
      [&](const BrowseEvent& e) {
        return e.kind == BrowseEventKind::Resolved && e.full_name == full_name && e.port == port;
      },
      limit);
}

// As the engine refreshes: each run creates a responder and registers the name on a new
// port while the previous run is still winding down (it notices within 200 ms, or only after
// its own registration returns), then withdraws and releases its responder.
TEST_F(NameOnLink, RefreshesAtAnyPaceKeepTheName) {
  make(2);
  if (IsSkipped()) return;
  auto peer = start(2);
  ASSERT_TRUE(peer);
  auto sees = peer->browse(TYPE);
  ASSERT_TRUE(sees.ok());
  const auto me = instance("Desk-7a7a", 9000);
  const std::string full = full_service_name(me);

  constexpr int RUNS = 10;
  std::atomic<int> current{0};
  std::array<std::optional<MdnsErrorKind>, RUNS> failures{};
  std::vector<std::thread> runs;
  for (int i = 0; i < RUNS; ++i) {
    current = i;
    runs.emplace_back([&, i] {
      ASSERT_TRUE(links_->run_in(1, [&] {
        auto created = Responder::create();
        ASSERT_TRUE(created.ok());
        auto run = instance("Desk-7a7a", static_cast<std::uint16_t>(9000 + i));
        auto registered = (*created)->register_service(run);
        if (!registered.ok()) failures[i] = registered.error().kind;
        for (int step = 0; step < 100 && current.load() == i; ++step) {
          std::this_thread::sleep_for(200ms);
        }
        (*created)->unregister(full);
      }));
    });
    std::this_thread::sleep_for(300ms);
  }
  // The last run stays registered until it is told to end; the results are read only once
  // every run has been joined.
  auto last = settled_resolution(*sees, full, 9000 + RUNS - 1, 5s);
  current = RUNS;
  for (auto& run : runs) run.join();
  EXPECT_TRUE(last);
  for (int i = 0; i < RUNS - 1; ++i) {
    SCOPED_TRACE(i);
    // A run may find its registration taken over by the next one; it never finds the name
    // in use.
    if (failures[i]) {
      EXPECT_EQ(*failures[i], MdnsErrorKind::Stopped);
    }
  }
  EXPECT_FALSE(failures[RUNS - 1]);
}

// The same name registered again in one responder: the newer registration replaces the
// older one, never a conflict with itself.
TEST_F(NameOnLink, RegisteringANameAgainReplacesTheOlderRegistration) {
  make(2);
  if (IsSkipped()) return;
  auto ours = start(1);
  auto peer = start(2);
  ASSERT_TRUE(ours && peer);
  auto sees = peer->browse(TYPE);
  ASSERT_TRUE(sees.ok());
  ASSERT_TRUE(ours->register_service(instance("Again-2b2b", 9501)).ok());
  auto again = ours->register_service(instance("Again-2b2b", 9502));
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_TRUE(settled_resolution(*sees, "Again-2b2b._brackenfly._tcp.local.", 9502, 5s));
}

// Restarts as separate processes, orderly (goodbyes) and killed (none): the name is free
// for the next start each time and the peer ends up with the latest port.
TEST_F(NameOnLink, RestartsKeepTheName) {
  make(2);
  if (IsSkipped()) return;
  auto peer = start(2);
  ASSERT_TRUE(peer);
  auto sees = peer->browse(TYPE);
  ASSERT_TRUE(sees.ok());
  constexpr int RESTARTS = 10;
  for (int i = 0; i < RESTARTS; ++i) {
    SCOPED_TRACE(i);
    bool killed = i % 2 == 1;
    std::string command = std::string("timeout ") + (killed ? "-s KILL 2.5 " : "10 ") +
                          "ip netns exec " + links_->name(1) + " " + BF_PUBLISH_TOOL +
                          " Lab-5e5e " + std::to_string(9100 + i) + (killed ? " 5000" : " 200");
    EXPECT_EQ(run_output(command), "registered\n");
  }
  EXPECT_TRUE(
      settled_resolution(*sees, "Lab-5e5e._brackenfly._tcp.local.", 9100 + RESTARTS - 1, 5s));
}

struct ForeignClaim {
  const char* name;
  std::uint16_t source_port;
  std::uint16_t extra_flags;
  bool taken;
};

// RFC 6762 sections 6, 18.3 and 18.11: only a plain response from the mDNS port shows the
// name in use.
TEST_F(NameOnLink, OnlyProperResponsesClaimAName) {
  const ForeignClaim cases[] = {
      {"from port 5353", 5353, 0, true},
      {"from port 40000", 40000, 0, false},
      {"with opcode 1", 5353, 0x0800, false},
      {"with response code 3", 5353, 0x0003, false},
  };
  make(2);
  if (IsSkipped()) return;
  auto ours = start(1);
  ASSERT_TRUE(ours);
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto me = instance("Claimed-" + std::to_string(serial++) + "c1c", 9200);
    auto names = prepare_service(me);
    ASSERT_TRUE(names.ok());
    DnsMessage claim;
    claim.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE | c.extra_flags;
    claim.answers.push_back(DnsRecord{names->full_name, rr_type::SRV, CLASS_IN, true, 120,
                                      SrvData{0, 0, 1234, names->host}});
    claim.answers.push_back(
        DnsRecord{names->host, rr_type::A, CLASS_IN, true, 120, AData{{10, 77, 0, 2}}});
    auto bytes = encode_message(claim);
    ASSERT_TRUE(bytes.ok());

    std::optional<MulticastSocket> other;
    ASSERT_TRUE(links_->run_in(2, [&] {
      auto opened = MulticastSocket::open(c.source_port);
      if (opened) other.emplace(std::move(*opened));
    }));
    ASSERT_TRUE(other);
    std::atomic<bool> stop{false};
    std::thread claimer([&] {
      for (int i = 0; i < 60 && !stop; ++i) {
        other->send_unicast(MDNS_GROUP_V4, MDNS_PORT, *bytes);
        std::this_thread::sleep_for(50ms);
      }
    });
    auto registered = ours->register_service(me);
    stop = true;
    claimer.join();
    EXPECT_EQ(registered.ok(), !c.taken);
    if (c.taken) {
      EXPECT_EQ(registered.error().kind, MdnsErrorKind::Conflict);
    }
  }
}

// Two hosts probe for one instance name at once, each with its own host name: the
// tie-break compares the records of each name on their own, so exactly one side wins.
TEST_F(NameOnLink, SimultaneousProbesLeaveOneWinner) {
  make(2);
  if (IsSkipped()) return;
  auto a = start(1);
  auto b = start(2);
  ASSERT_TRUE(a && b);
  auto from_a = instance("Twin-0b0b", 9300);
  auto from_b = from_a;
  from_a.host_name = "Twin-a.local.";
  from_b.host_name = "Twin-b.local.";
  Result<void, MdnsError> b_result = fail(MdnsError{});
  std::thread other([&] { b_result = b->register_service(from_b); });
  auto a_result = a->register_service(from_a);
  other.join();
  EXPECT_NE(a_result.ok(), b_result.ok());
  for (const auto* loser : {&a_result, &b_result}) {
    if (!loser->ok()) {
      EXPECT_EQ(loser->error().kind, MdnsErrorKind::Conflict);
    }
  }
}

struct OwnedNameQuestion {
  const char* name;
  bool instance_name;  // else the host name
  std::uint16_t type;
  std::uint16_t answer_type;
  std::vector<std::uint8_t> bitmap;  // of the NSEC record, in whichever section it is
};

// RFC 6762 section 6.1: for a name we own, a question for a type we do not have gets an
// NSEC record listing the types we do have; an address answer carries the host's NSEC along.
TEST_F(NameOnLink, NamesWeOwnDenyTheTypesTheyLack) {
  const std::vector<std::uint8_t> host_types = {0, 1, 0x40};                     // A
  const std::vector<std::uint8_t> instance_types = {0, 5, 0, 0, 0x80, 0, 0x40};  // TXT, SRV
  const OwnedNameQuestion cases[] = {
      {"AAAA for the host", false, rr_type::AAAA, rr_type::NSEC, host_types},
      {"AAAA for the instance", true, rr_type::AAAA, rr_type::NSEC, instance_types},
      {"A for the host", false, rr_type::A, rr_type::A, host_types},
  };
  make(2);
  if (IsSkipped()) return;
  auto ours = start(1);
  ASSERT_TRUE(ours);
  auto me = instance("Owner-0d0d", 9400);
  ASSERT_TRUE(ours->register_service(me).ok());
  auto names = prepare_service(me);
  ASSERT_TRUE(names.ok());
  std::optional<MulticastSocket> asker;
  ASSERT_TRUE(links_->run_in(2, [&] {
    auto opened = MulticastSocket::open(40001);
    if (opened) asker.emplace(std::move(*opened));
  }));
  ASSERT_TRUE(asker);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DnsName& name = c.instance_name ? names->full_name : names->host;
    DnsMessage query;
    query.id = 0x1234;
    query.questions.push_back(DnsQuestion{name, c.type, CLASS_IN, false});
    auto bytes = encode_message(query);
    ASSERT_TRUE(bytes.ok());
    asker->send_unicast(MDNS_GROUP_V4, MDNS_PORT, *bytes);
    // Answers to a query from another port than 5353 come back to it directly.
    std::optional<DnsMessage> reply;
    for (int i = 0; i < 200 && !reply; ++i) {
      auto packet = asker->receive();
      if (!packet) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      auto decoded = decode_message(packet->bytes);
      if (decoded && decoded->is_response() && decoded->id == query.id) reply = *decoded;
    }
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->answers.size(), 1u);
    EXPECT_EQ(reply->answers[0].type, c.answer_type);
    std::vector<DnsRecord> all = reply->answers;
    all.insert(all.end(), reply->additionals.begin(), reply->additionals.end());
    auto nsec = std::find_if(all.begin(), all.end(), [&](const DnsRecord& r) {
      return r.type == rr_type::NSEC && same_name(r.name, name);
    });
    ASSERT_NE(nsec, all.end());
    // The next name is the owner's own, then the bitmap of window 0.
    std::vector<std::uint8_t> wire;
    for (const auto& label : name.labels) {
      wire.push_back(static_cast<std::uint8_t>(label.size()));
      wire.insert(wire.end(), label.begin(), label.end());
    }
    wire.push_back(0);
    wire.insert(wire.end(), c.bitmap.begin(), c.bitmap.end());
    EXPECT_EQ(std::get<RawData>(nsec->data).bytes, wire);
  }
}

}  // namespace
}  // namespace bf::mdns
