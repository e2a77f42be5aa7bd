// Two or more responders on a private link: each test makes its own namespaces.
#include <gtest/gtest.h>

#include <chrono>
#include "mdns/on_link.h"

namespace bf::mdns {
namespace {

using namespace std::chrono_literals;

using test::instance;
using test::kind_for;
using test::TYPE;
using test::wait_for;

using ResponderOnLink = test::OnLink;

TEST_F(ResponderOnLink, RespondersOnTwoHostsFindAndResolveEachOther) {
  make(2);
  if (IsSkipped()) return;
  auto a = start(1);
  auto b = start(2);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->register_service(instance("Alpha-1a2b", 4001)).ok());
  ASSERT_TRUE(b->register_service(instance("Beta.2-3c4d", 4002)).ok());
  auto a_sees = a->browse(TYPE);
  auto b_sees = b->browse(TYPE);
  ASSERT_TRUE(a_sees.ok() && b_sees.ok());

  // The dot inside the instance label is escaped in the full name.
  const std::string beta = "Beta\\.2-3c4d._brackenfly._tcp.local.";
  ASSERT_TRUE(wait_for(*a_sees, kind_for(BrowseEventKind::Found, beta), 5s));
  auto resolved = wait_for(*a_sees, kind_for(BrowseEventKind::Resolved, beta), 5s);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->instance_name, "Beta.2-3c4d");
  EXPECT_EQ(resolved->host_name, "Beta.2-3c4d.local.");
  EXPECT_EQ(resolved->port, 4002);
  EXPECT_EQ(resolved->addresses, (std::vector<Ipv4>{{10, 77, 0, 2}}));
  EXPECT_EQ(resolved->txt, (std::vector<TxtProperty>{{"peerName", "Beta.2-3c4d desk"}}));

  auto other = wait_for(
      *b_sees, kind_for(BrowseEventKind::Resolved, "Alpha-1a2b._brackenfly._tcp.local."), 5s);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->port, 4001);
  EXPECT_EQ(other->addresses, (std::vector<Ipv4>{{10, 77, 0, 1}}));
}

// A host whose one link carries a second, lower network that the listener is not on: the
// address on the network of the link the answer came over comes first.
TEST_F(ResponderOnLink, TheAddressOnTheAnsweringLinksNetworkComesFirst) {
  make(2);
  if (IsSkipped()) return;
  ASSERT_EQ(links_->shell(2, "ip addr add 10.70.0.2/24 dev eth0"), 0);
  auto a = start(1);
  auto b = start(2);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(b->register_service(instance("Beta-3c4d", 4002)).ok());
  auto a_sees = a->browse(TYPE);
  ASSERT_TRUE(a_sees.ok());
  auto resolved = wait_for(
      *a_sees, kind_for(BrowseEventKind::Resolved, "Beta-3c4d._brackenfly._tcp.local."), 5s);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->addresses, (std::vector<Ipv4>{{10, 77, 0, 2}, {10, 70, 0, 2}}));
}

TEST_F(ResponderOnLink, TwoRespondersInOneHostHearEachOther) {
  make(1);
  if (IsSkipped()) return;
  auto a = start(1);
  auto b = start(1);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->register_service(instance("Left-0001", 5001)).ok());
  auto b_sees = b->browse(TYPE);
  ASSERT_TRUE(b_sees.ok());
  auto resolved = wait_for(
      *b_sees, kind_for(BrowseEventKind::Resolved, "Left-0001._brackenfly._tcp.local."), 5s);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->port, 5001);
}

TEST_F(ResponderOnLink, ProbingANameInUseFailsWithConflict) {
  make(2);
  if (IsSkipped()) return;
  auto a = start(1);
  auto b = start(2);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->register_service(instance("Taken-abcd", 6001)).ok());
  auto second = b->register_service(instance("Taken-abcd", 6002));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, MdnsErrorKind::Conflict);
  // The loser can still take a free name.
  EXPECT_TRUE(b->register_service(instance("Free-abcd", 6002)).ok());
}

TEST_F(ResponderOnLink, UnregisterAndReleaseReachTheOtherSideAsRemoved) {
  make(2);
  if (IsSkipped()) return;
  auto a = start(1);
  auto b = start(2);
  ASSERT_TRUE(a && b);
  auto first = instance("Gone-1111", 7001);
  auto second = instance("Gone-2222", 7002);
  ASSERT_TRUE(a->register_service(first).ok());
  ASSERT_TRUE(a->register_service(second).ok());
  auto b_sees = b->browse(TYPE);
  ASSERT_TRUE(b_sees.ok());
  const std::string first_name = full_service_name(first);
  const std::string second_name = full_service_name(second);
  ASSERT_TRUE(wait_for(*b_sees, kind_for(BrowseEventKind::Resolved, first_name), 5s));

  a->unregister(first_name);
  EXPECT_TRUE(wait_for(*b_sees, kind_for(BrowseEventKind::Removed, first_name), 5s));
  // Releasing the responder says goodbye for what is left.
  a.reset();
  EXPECT_TRUE(wait_for(*b_sees, kind_for(BrowseEventKind::Removed, second_name), 5s));
}

TEST_F(ResponderOnLink, RecordsAreRefreshedWhileAliveAndExpireWhenSilent) {
  make(2);
  if (IsSkipped()) return;
  ResponderConfig short_lived;
  short_lived.host_record_ttl = 2s;
  short_lived.other_record_ttl = 2s;
  auto a = start(1, short_lived);
  auto b = start(2);
  ASSERT_TRUE(a && b);
  auto s = instance("Brief-0000", 8001);
  ASSERT_TRUE(a->register_service(s).ok());
  auto b_sees = b->browse(TYPE);
  ASSERT_TRUE(b_sees.ok());
  ASSERT_TRUE(wait_for(*b_sees, kind_for(BrowseEventKind::Resolved, full_service_name(s)), 5s));

  // Two lifetimes pass: refresh queries at 80-95 % keep the records.
  EXPECT_FALSE(wait_for(*b_sees, kind_for(BrowseEventKind::Removed, full_service_name(s)), 4s));

  // The host falls silent without goodbyes: the records run out.
  ASSERT_EQ(links_->shell(1, "ip link set eth0 down"), 0);
  EXPECT_TRUE(wait_for(*b_sees, kind_for(BrowseEventKind::Removed, full_service_name(s)), 4s));
}

TEST_F(ResponderOnLink, StreamEndsWhenTheResponderIsReleased) {
  make(1);
  if (IsSkipped()) return;
  auto a = start(1);
  ASSERT_TRUE(a);
  auto stream = a->browse(TYPE);
  ASSERT_TRUE(stream.ok());
  a.reset();
  // Whatever was queued is delivered, then the stream ends instead of blocking.
  for (int i = 0; i < 10 && !stream->ended(); ++i) (void)stream->next_for(200ms);
  EXPECT_TRUE(stream->ended());
  EXPECT_FALSE(stream->next());
}

}  // namespace
}  // namespace bf::mdns
