#include "manager/peers/local_addresses.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/ipv4_addresses.h"
#ifndef _WIN32
#include "mdns/netns.h"
#endif

namespace bf {
namespace {

TEST(LocalAddresses, ProbeFirstThenListedWithoutLoopbackLinkLocalOrRepeats) {
  struct Case {
    const char* what;
    std::optional<Ipv4Address> probe;
    std::vector<Ipv4Address> listed;
    std::vector<Ipv4Address> want;
  };
  std::vector<Case> cases = {
      {"nothing", std::nullopt, {}, {}},
      {"no route: the listing alone", std::nullopt, {{192, 168, 1, 5}}, {{192, 168, 1, 5}}},
      {"loopback and link-local are left out",
       std::nullopt,
       {{127, 0, 0, 1}, {169, 254, 3, 4}, {10, 0, 0, 2}, {169, 255, 0, 1}},
       {{10, 0, 0, 2}, {169, 255, 0, 1}}},
      {"a link-local probe address stays", Ipv4Address{169, 254, 9, 9}, {}, {{169, 254, 9, 9}}},
      {"repeats and the probe's address listed once",
       Ipv4Address{10, 0, 0, 2},
       {{10, 0, 0, 3}, {10, 0, 0, 2}, {10, 0, 0, 3}},
       {{10, 0, 0, 2}, {10, 0, 0, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(merge_local_addresses(c.probe, c.listed), c.want);
  }
}

#ifdef _WIN32
// Windows has no namespaces to choose addresses in; the adapter list is checked for what it
// must hold (the loopback adapter's own address) and what it must not (the masks and
// gateways that a scan of ipconfig's text would take for addresses).
TEST(LocalAddresses, AreTheAdaptersOwnUnicastAddresses) {
  auto listed = interface_ipv4_addresses();
  EXPECT_NE(std::find(listed.begin(), listed.end(), Ipv4Address{127, 0, 0, 1}), listed.end());
  auto probe = route_source_ipv4();
  for (const auto& address : local_ipv4_addresses()) {
    EXPECT_NE(address[0], 255);
    EXPECT_NE(address[0], 0);
    bool own = std::find(listed.begin(), listed.end(), address) != listed.end() ||
               (probe && *probe == address);
    EXPECT_TRUE(own);
  }
}
#else
// The real sources, on a namespace whose addresses the test chose.
TEST(LocalAddresses, ReadsTheRouteAndTheInterfacesOfThisHost) {
  std::string why;
  auto links = test::Namespaces::create(1, why);
  if (!links) GTEST_SKIP() << why;
  ASSERT_EQ(links->shell(1, "ip addr add 169.254.7.7/16 dev eth0"), 0);
  ASSERT_EQ(links->shell(1, "ip addr add 10.77.9.9/16 dev eth0"), 0);

  std::vector<Ipv4Address> no_route;
  ASSERT_TRUE(links->run_in(1, [&] { no_route = local_ipv4_addresses(); }));
  EXPECT_EQ(no_route, (std::vector<Ipv4Address>{{10, 77, 0, 1}, {10, 77, 9, 9}}));

  ASSERT_EQ(links->shell(1, "ip route add default via 10.77.0.254 src 10.77.9.9"), 0);
  std::vector<Ipv4Address> routed;
  ASSERT_TRUE(links->run_in(1, [&] { routed = local_ipv4_addresses(); }));
  EXPECT_EQ(routed, (std::vector<Ipv4Address>{{10, 77, 9, 9}, {10, 77, 0, 1}}));
}
#endif

}  // namespace
}  // namespace bf
