// Tests of the command-line tool that need Linux: discovery in private network namespaces, and
// the tool started as a child process with posix_spawn.
#include <gtest/gtest.h>

namespace {

TEST(CliDiscoveryOnWindows, NamespaceTestsRunOnLinuxOnly) {
  GTEST_SKIP() << "discovery tests need Linux network namespaces, so that multicast never "
                  "leaves the machine; Wine has none";
}

TEST(CliProcessesOnWindows, RunOnLinuxOnly) {
  GTEST_SKIP() << "the end-to-end and convention tests start the tool with posix_spawn; under "
                  "Wine, brackenfly-cli.exe is run against the Linux tool by the "
                  "interoperability test (WineInterop.TextAndFileBothWays)";
}

}  // namespace
