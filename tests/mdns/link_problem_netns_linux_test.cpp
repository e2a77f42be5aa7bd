// A multicast join or send that the system refuses on an interface is reported, once, with
// the interface's name and the system's reason, and again only after it has worked.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "mdns/on_link.h"

namespace bf::mdns {
namespace {

using namespace std::chrono_literals;
using test::instance;

class LinkProblems : public test::OnLink {
 protected:
  // The problems reported within `limit`, once at least one has come.
  std::vector<LinkProblem> first_problems(Responder& responder, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto problems = responder.take_link_problems();
      if (!problems.empty()) return problems;
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }
};

struct Refusal {
  const char* what;
  const char* setup;    // run in the namespace before the responder starts
  const char* restore;  // makes the operation work again
  LinkProblem::Operation operation;
};

TEST_F(LinkProblems, ARefusalIsReportedOnceUntilTheOperationWorksAgain) {
  const Refusal refusals[] = {
      // Netfilter dropping our own packets makes sendto fail with EPERM.
      {"send",
       "nft add table ip bf '{ chain out { type filter hook output priority 0; ip daddr "
       "224.0.0.251 drop; }; }'",
       "nft delete table ip bf", LinkProblem::Operation::Send},
      // No membership allowed in this namespace: IP_ADD_MEMBERSHIP fails with ENOBUFS.
      {"join", "sysctl -q -w net.ipv4.igmp_max_memberships=0",
       "sysctl -q -w net.ipv4.igmp_max_memberships=20", LinkProblem::Operation::Join},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    make(1);
    if (IsSkipped()) return;
    ASSERT_EQ(links_->shell(1, refusal.setup), 0);
    ResponderConfig quick;
    quick.interface_rescan = 200ms;
    auto responder = start(1, quick);
    ASSERT_TRUE(responder);
    // Probes, announcements and queries: many packets, every one refused in the send case.
    ASSERT_TRUE(responder->register_service(instance("First-1a1a", 7101)).ok());
    auto problems = first_problems(*responder, 5s);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].operation, refusal.operation);
    EXPECT_EQ(problems[0].interface_name, "eth0");
    EXPECT_FALSE(problems[0].reason.empty());

    // More packets and several rescans, each refused the same way: nothing new to say.
    ASSERT_TRUE(responder->register_service(instance("Second-2b2b", 7102)).ok());
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(responder->take_link_problems().empty());

    // Working again, then refused again: said again.
    ASSERT_EQ(links_->shell(1, refusal.restore), 0);
    ASSERT_TRUE(responder->register_service(instance("Third-3c3c", 7103)).ok());
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(responder->take_link_problems().empty());
    if (refusal.operation == LinkProblem::Operation::Send) {
      ASSERT_EQ(links_->shell(1, refusal.setup), 0);
      ASSERT_TRUE(responder->register_service(instance("Fourth-4d4d", 7104)).ok());
      EXPECT_EQ(first_problems(*responder, 5s).size(), 1u);
    }
    responder.reset();
    links_.reset();
  }
}

}  // namespace
}  // namespace bf::mdns
