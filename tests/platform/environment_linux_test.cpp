// The host name as the system holds it, set by the test in a host-name (UTS) namespace of its
// own: the rest of the machine keeps its name.
#include <limits.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "platform/environment.h"

namespace bf {
namespace {

TEST(HostName, IsWhatTheSystemHoldsWhenItIsText) {
  struct Case {
    std::string set;
    std::optional<std::string> read;
  };
  const std::string longest(HOST_NAME_MAX, 'h');
  const Case cases[] = {
      {"desk-7", "desk-7"},
      {"名字", "名字"},
      {longest, longest},
      {"bad\xff", std::nullopt},
      {"cut\xe5\x90", std::nullopt},
  };
  bool own_namespace = false;
  // A thread of its own: the namespace is left with it.
  std::thread([&] {
    if (::unshare(CLONE_NEWUTS) != 0) return;
    own_namespace = true;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.set);
      ASSERT_EQ(::sethostname(c.set.data(), c.set.size()), 0);
      EXPECT_EQ(host_name(), c.read);
    }
  }).join();
  if (!own_namespace) GTEST_SKIP() << "no host-name namespace of its own (needs root)";
}

}  // namespace
}  // namespace bf
