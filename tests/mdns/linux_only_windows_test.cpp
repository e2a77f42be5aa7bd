// The responder's network tests need what only Linux offers here: private network namespaces,
// so that multicast never leaves the machine, and avahi and python-zeroconf to answer.
#include <gtest/gtest.h>

namespace {

TEST(ResponderOnWindows, NetworkTestsRunOnLinuxOnly) {
  GTEST_SKIP() << "responder and zeroconf tests need Linux network namespaces (multicast must "
                  "never leave the machine) and Linux responders; Wine has neither";
}

}  // namespace
