// A receiving program killed mid-file: what it leaves under final names, and what its next
// start cleans up. Real processes, real files, a raw sender on 127.0.0.1.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "manager/engine_fixture.h"
#include "manager/history.h"
#include "manager/received_name.h"

extern char** environ;

namespace bf::test {
namespace {

// `brackenfly-cli serve` with its own HOME; killed with SIGKILL when dropped.
class Server {
 public:
  Server(const std::filesystem::path& home, const std::vector<std::string>& extra) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env{"HOME=" + home.string(), "HOSTNAME=crash-test",
                                 "PATH=/usr/bin:/bin"};
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      if (entry.starts_with("ASAN_") || entry.starts_with("UBSAN_") || entry.starts_with("LSAN_")) {
        env.push_back(entry);
      }
    }
    std::vector<std::string> args{BF_CLI_PATH, "serve", "--no-discovery", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, BF_CLI_PATH, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  ~Server() {
    kill_now();
    ::close(out_);
  }
  // The port of its "listening" event, 0 when none comes.
  std::uint16_t port() {
    std::string text;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      auto newline = text.find('\n');
      if (newline != std::string::npos) {
        auto event = nlohmann::json::parse(text.substr(0, newline), nullptr, false);
        if (!event.is_discarded() && event.value("event", "") == "listening") {
          return event["port"].get<std::uint16_t>();
        }
        text.erase(0, newline + 1);
        continue;
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[1024];
      auto n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return 0;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return 0;
  }
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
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
