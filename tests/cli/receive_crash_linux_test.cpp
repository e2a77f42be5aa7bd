// A receiving program killed mid-file: what it leaves under final names, and what its next
// start cleans up (and must not). Real processes, real files, a raw sender on 127.0.0.1.
#include <signal.h>

#include <memory>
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

// A greeted raw sender on `port` whose offer of `name` was accepted and started.
std::unique_ptr<FakePeer> started_sender(std::uint16_t port, const std::string& id,
                                         const std::string& name, std::uint64_t size) {
  auto peer = std::make_unique<FakePeer>(port);
  EXPECT_TRUE(peer->read_type(wire::HELLO));
  peer->send_hello("Sender-1", "Sender");
  peer->send(build_file_offer(id, name, size, "application/octet-stream"));
  EXPECT_TRUE(peer->read_type(wire::FILE_ACCEPT));
  peer->send(build_file_start(id, name, size, "application/octet-stream"));
  return peer;
}

// Each run cleans the folder it receives into, also one given by --into.
TEST(KilledReceiver, LeavesNoFileUnderAFinalNameAndTheNextStartCleansUp) {
  struct Case {
    const char* label;
    bool into;
  };
  const Case cases[] = {{"the home's folder", false}, {"serve --into", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir home;
    auto paths = app_paths(home.path());
    const std::filesystem::path received = c.into ? home.path() / "inbox" : paths.received_dir;
    std::vector<std::string> into;
    if (c.into) into = {"--into", received.string()};
    const std::string id = "0b7c2a2e-94c1-4a43-a9a5-4c1a8a3d1e01";
    {
      std::vector<std::string> args{"--accept", "all"};
      args.insert(args.end(), into.begin(), into.end());
      Server server(home.path(), args);
      std::uint16_t port = server.port();
      ASSERT_NE(port, 0);
      auto peer = started_sender(port, id, "movie.bin", 64u << 20);
      auto chunk = pattern_bytes(65536, 9);
      for (int i = 0; i < 64; ++i) peer->send_chunk(id, chunk);
      // Killed while the file is being written.
      ASSERT_TRUE(wait_until([&] {
        std::error_code missing;
        for (const auto& entry : std::filesystem::directory_iterator(received, missing)) {
          std::error_code ignored;
          if (entry.file_size(ignored) >= (1u << 20)) return true;
        }
        return false;
      }));
      server.kill_now();
    }
    auto left = names_in(received);
    ASSERT_FALSE(left.empty());
    for (const auto& name : left) {
      EXPECT_TRUE(is_partial_file_name(name)) << name << " looks like a complete file";
    }
    // As a save interrupted by the kill leaves it.
    const std::string stale_temp = "." + std::string(HISTORY_FILE_NAME) + ".999999-0.tmp";
    write_file(paths.config_dir / stale_temp, pattern_bytes(10, 1));

    {
      Server next(home.path(), into);
      ASSERT_NE(next.port(), 0);  // started up
      next.kill_now();
    }
    EXPECT_TRUE(names_in(received).empty());
    for (const auto& name : names_in(paths.config_dir)) {
      EXPECT_FALSE(name.ends_with(".tmp")) << name;
    }
    auto history = load_history(paths.config_dir);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].state, state_word::FAILED);
    EXPECT_EQ(history[0].error_message, INTERRUPTED_TRANSFER_TEXT);
  }
}

// A peer may propose any name, also the one start-up takes for a killed run's partial file.
TEST(ReceivedFile, NamedLikeAPartialFileIsKeptUnderAnotherNameAcrossARestart) {
  TempDir home;
  auto paths = app_paths(home.path());
  const std::string id = "5d0f3c1e-8a47-4b2e-9c61-2f7e0a9b4d10";
  const std::string proposed = ".brackenfly-x.part";
  auto bytes = pattern_bytes(100000, 5);
  {
    Server server(home.path(), {"--accept", "all", "--exit-after", "1"});
    std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    auto peer = started_sender(port, id, proposed, bytes.size());
    peer->send_chunk(id, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 65536));
    peer->send_chunk(id, std::vector<std::uint8_t>(bytes.begin() + 65536, bytes.end()));
    peer->send(build_transfer_message(wire::FILE_END, id));
    ASSERT_EQ(server.process.wait(), 0) << server.process.err_text();
  }
  auto received = names_in(paths.received_dir);
  ASSERT_EQ(received.size(), 1u);
  const std::string kept = received[0];
  EXPECT_NE(kept, proposed);
  EXPECT_FALSE(is_partial_file_name(kept)) << kept;

  {
    Server next(home.path(), {});
    ASSERT_NE(next.port(), 0);  // started up, leftovers cleaned
    next.kill_now();
  }
  EXPECT_EQ(read_file(paths.received_dir / kept), bytes);
  auto history = load_history(paths.config_dir);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].state, state_word::COMPLETED);
  EXPECT_EQ(history[0].location_path, (paths.received_dir / kept).string());
}

}  // namespace
}  // namespace bf::test
