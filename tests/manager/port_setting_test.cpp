// The fixed listening port kept beside the identity file, and the engine listening on it.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "manager/startup.h"

namespace bf::test {
namespace {

TEST(PortSetting, OnlyAWholePortNumberCounts) {
  TempDir dir;
  struct Case {
    const char* what;
    std::optional<std::string> content;
    std::optional<std::uint16_t> want;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, std::nullopt},
      {"a port", "53317", 53317},
      {"white space around it", " 4000\n", 4000},
      {"zero", "0", std::nullopt},
      {"too large", "65536", std::nullopt},
      {"not a number", "port", std::nullopt},
      {"a sign", "+4000", std::nullopt},
      {"two numbers", "4000 4001", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir.path() / "listen_port.txt");
    if (c.content) {
      write_file(dir.path() / "listen_port.txt",
                 std::vector<std::uint8_t>(c.content->begin(), c.content->end()));
    }
    EXPECT_EQ(load_port_setting(dir.path()), c.want);
  }
}

TEST(PortSetting, TheEngineListensOnTheFixedPortAgainAfterARefresh) {
  TempDir home;
  auto free = listen_tcp_any_ipv4();
  ASSERT_TRUE(free.ok());
  const std::uint16_t wanted = *local_port(*free);
  free->close();

  auto fixed = make_engine(home.path() / "a", "aaa", "1111");
  fixed->requested_port = wanted;
  start_networking(fixed);
  EXPECT_EQ(fixed->listen_port.load(), wanted);
  // A Refresh takes the same port again at once.
  stop_networking(*fixed);
  start_networking(fixed);
  EXPECT_EQ(fixed->listen_port.load(), wanted);

  stop_and_drain(fixed);
}

}  // namespace
}  // namespace bf::test
