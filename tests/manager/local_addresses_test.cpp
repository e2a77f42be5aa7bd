#include "manager/local_addresses.h"

#include <gtest/gtest.h>

#include "mdns/netns.h"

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

}  // namespace
}  // namespace bf
