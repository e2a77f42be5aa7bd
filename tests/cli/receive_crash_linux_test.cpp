// A receiving program killed mid-file: what it leaves under final names, and what its next
// start cleans up. Real processes, real files, a raw sender on 127.0.0.1.
#include <signal.h>

#include <string>
#include <vector>

#include "cli_process.h"
#include "manager/engine_fixture.h"
#include "manager/state/history.h"
#include "manager/state/received_name.h"

namespace bf::test {
namespace {

// `brackenfly-cli serve` with its own HOME, and the port of its "listening" event (0 when
// none comes).
struct Server {
  Server(const std::filesystem::path& home, const std::vector<std::string>& extra)
      : process(serve_args(extra), home) {}
  static std::vector<std::string> serve_args(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"serve", "--no-discovery", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::uint16_t port() {
    while (auto line = process.read_line()) {
      auto event = nlohmann::json::parse(*line, nullptr, false);
      if (!event.is_discarded() && event.value("event", "") == "listening") {
        return event["port"].get<std::uint16_t>();
      }
    }
    return 0;
  }
  void kill_now() {
    process.signal(SIGKILL);
    process.wait();
  }

  cli::Process process;
};

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(KilledReceiver, LeavesNoFileUnderAFinalNameAndTheNextStartCleansUp) {
  TempDir home;
  auto paths = app_paths(home.path());
  const std::string id = "0b7c2a2e-94c1-4a43-a9a5-4c1a8a3d1e01";
  {
    Server server(home.path(), {"--accept", "all"});
    std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    FakePeer peer(port);
    ASSERT_TRUE(peer.read_type(wire::HELLO));
    peer.send_hello("Sender-1", "Sender");
    peer.send(build_file_offer(id, "movie.bin", 64u << 20, "application/octet-stream"));
    ASSERT_TRUE(peer.read_type(wire::FILE_ACCEPT));
    peer.send(build_file_start(id, "movie.bin", 64u << 20, "application/octet-stream"));
    auto chunk = pattern_bytes(65536, 9);
    for (int i = 0; i < 64; ++i) peer.send_chunk(id, chunk);
    // Killed while the file is being written.
    ASSERT_TRUE(wait_until([&] {
      for (const auto& entry : std::filesystem::directory_iterator(paths.received_dir)) {
        std::error_code ignored;
        if (entry.file_size(ignored) >= (1u << 20)) return true;
      }
      return false;
    }));
    server.kill_now();
  }
  auto left = names_in(paths.received_dir);
  ASSERT_FALSE(left.empty());
  for (const auto& name : left) {
    EXPECT_TRUE(is_partial_file_name(name)) << name << " looks like a complete file";
  }
  // As a save interrupted by the kill leaves it.
  const std::string stale_temp = "." + std::string(HISTORY_FILE_NAME) + ".999999-0.tmp";
  write_file(paths.config_dir / stale_temp, pattern_bytes(10, 1));

  {
    Server next(home.path(), {});
    ASSERT_NE(next.port(), 0);  // started up
    next.kill_now();
  }
  EXPECT_TRUE(names_in(paths.received_dir).empty());
  for (const auto& name : names_in(paths.config_dir)) {
    EXPECT_FALSE(name.ends_with(".tmp")) << name;
  }
  auto history = load_history(paths.config_dir);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].state, state_word::FAILED);
  EXPECT_EQ(history[0].error_message, INTERRUPTED_TRANSFER_TEXT);
}

}  // namespace
}  // namespace bf::test
