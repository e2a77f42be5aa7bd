// Discovery between engines runs in private network namespaces, which only Linux offers here.
#include <gtest/gtest.h>

namespace {

TEST(DiscoveryOnWindows, NamespaceTestsRunOnLinuxOnly) {
  GTEST_SKIP() << "discovery tests need Linux network namespaces, so that multicast never "
                  "leaves the machine; Wine has none";
}

}  // namespace
