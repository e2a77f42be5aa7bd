// The fixed listening port kept beside the identity file, and the engine listening on it.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "manager/state/startup.h"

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

// A fixed port another program holds: networking stays stopped, and the status line says
// why instead of leaving an empty list that looks like a quiet network.
TEST(PortSetting, AFixedPortTakenElsewhereIsSaidOnTheStatusLine) {
  TempDir home;
  auto taken = listen_tcp_any_ipv4();
  ASSERT_TRUE(taken.ok());
  const std::uint16_t port = *local_port(*taken);

  auto fixed = make_engine(home.path() / "a", "aaa", "1111");
  fixed->requested_port = port;
  start_networking(fixed);
  EXPECT_FALSE(fixed->running.load());
  EXPECT_EQ(fixed->listen_port.load(), 0);
  std::optional<std::string> status;
  {
    std::shared_lock lock(fixed->snapshot_mutex);
    status = fixed->snapshot.status_text;
  }
  ASSERT_TRUE(status);
  EXPECT_EQ(status->rfind("无法监听端口 " + std::to_string(port) + "：", 0), 0u) << *status;

  // Once the port is free, a Refresh listens on it.
  taken->close();
  start_networking(fixed);
  EXPECT_EQ(fixed->listen_port.load(), port);
  stop_and_drain(fixed);
}

}  // namespace
}  // namespace bf::test
