// brackenfly-cli: its arguments, and two real processes exchanging a file and a text over
// 127.0.0.1 with discovery off.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/options.h"

extern char** environ;

namespace bf::cli {
namespace {

using namespace std::chrono_literals;

TEST(CliOptions, GoodArguments) {
  auto serve = parse_options({"serve", "--accept", "all", "--exit-after", "2", "--no-discovery",
                              "--json", "--connect", "127.0.0.1:4000", "--timeout", "2.5"});
  ASSERT_TRUE(serve.ok()) << serve.error();
  EXPECT_EQ(serve->command, Command::Serve);
  EXPECT_EQ(serve->accept, AutoAnswer::All);
  EXPECT_EQ(serve->exit_after, 2u);
  EXPECT_FALSE(serve->discovery);
  EXPECT_TRUE(serve->json);
  ASSERT_EQ(serve->connect.size(), 1u);
  EXPECT_EQ(serve->connect[0].port, 4000);
  EXPECT_EQ(serve->connect[0].address, (Ipv4Address{127, 0, 0, 1}));
  EXPECT_EQ(serve->connect[0].text, "127.0.0.1:4000");
  EXPECT_EQ(serve->timeout_seconds, 2.5);

  auto send = parse_options({"send", "a.txt", "--to", "Desk", "b.txt", "--", "--odd-name"});
  ASSERT_TRUE(send.ok()) << send.error();
  EXPECT_EQ(send->files.size(), 3u);
  EXPECT_EQ(send->files[2], "--odd-name");
  EXPECT_EQ(send->to, "Desk");

  auto text = parse_options({"text", "hello there"});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->text, "hello there");
}

TEST(CliOptions, BadArgumentsAreRefusedWithAReason) {
  const std::vector<std::vector<std::string_view>> cases = {
      {},
      {"fly"},
      {"send"},
      {"text"},
      {"text", "a", "b"},
      {"serve", "extra"},
      {"serve", "--accept", "some"},
      {"serve", "--exit-after", "0"},
      {"serve", "--to", "x"},
      {"send", "a", "--accept", "all"},
      {"send", "a", "--timeout", "-1"},
      {"send", "a", "--timeout"},
      {"send", "a", "--connect", "host-without-port"},
      {"send", "a", "--connect", "1.2.3:80"},
      {"send", "a", "--connect", "1.2.3.256:80"},
      {"send", "a", "--connect", "1.2.3.4:0"},
      {"send", "a", "--connect", "1.2.3.4:65536"},
      {"send", "a", "--frobnicate"},
  };
  for (const auto& args : cases) {
    auto parsed = parse_options(args);
    EXPECT_FALSE(parsed.ok()) << (args.empty() ? "(none)" : args[0]);
    if (!parsed.ok()) {
      EXPECT_FALSE(parsed.error().empty());
    }
  }
}

// A child process with its own HOME and its output captured.
class Process {
 public:
  Process(const std::vector<std::string>& args, const std::filesystem::path& home) {
    int out[2];
    int err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> env{"HOME=" + home.string(), "HOSTNAME=cli-test",
                                 "PATH=/usr/bin:/bin"};
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      // Sanitizer settings carry over so the sanitizer build checks the child too.
      if (entry.rfind("ASAN_", 0) == 0 || entry.rfind("UBSAN_", 0) == 0 ||
          entry.rfind("LSAN_", 0) == 0) {
        env.push_back(entry);
      }
    }
    std::vector<char*> argv{const_cast<char*>(BF_CLI_PATH)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, BF_CLI_PATH, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Process() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // The next line of standard output, or nullopt at its end or after the timeout.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 20s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto newline = out_buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = out_buffer_.substr(0, newline);
        out_buffer_.erase(0, newline + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      auto n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      out_buffer_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // The exit code, after reading the rest of the output; -1 when it does not end in time.
  int wait(std::chrono::milliseconds timeout = 30s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      drain(out_, out_buffer_);
      drain(err_, err_text_);
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        drain(out_, out_buffer_);
        drain(err_, err_text_);
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return *exit_code_;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  void signal(int number) { ::kill(pid_, number); }
  const std::string& err_text() const { return err_text_; }
  const std::string& out_text() const { return out_buffer_; }

 private:
  static void drain(int fd, std::string& into) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return;
      char buffer[4096];
      auto n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return;
      into.append(buffer, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buffer_;
  std::string err_text_;
  std::optional<int> exit_code_;
};

class CliEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    root = std::filesystem::temp_directory_path() / ("bf-cli-test-" + std::to_string(random()));
    std::filesystem::create_directories(root / "serve");
    std::filesystem::create_directories(root / "send");
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  // `serve` with JSON output; its port.
  std::uint16_t start_server(std::vector<std::string> extra) {
    std::vector<std::string> args{"serve", "--no-discovery", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    server.emplace(args, root / "serve");
    auto line = server->read_line();
    if (!line) return 0;
    auto event = nlohmann::json::parse(*line);
    EXPECT_EQ(event["event"], "listening");
    return event["port"].get<std::uint16_t>();
  }
  // Reads server events until one matches.
  std::optional<nlohmann::json> server_event(
      const std::function<bool(const nlohmann::json&)>& match) {
    while (auto line = server->read_line()) {
      auto event = nlohmann::json::parse(*line, nullptr, false);
      if (!event.is_discarded() && match(event)) return event;
    }
    return std::nullopt;
  }

  std::filesystem::path root;
  std::optional<Process> server;
};

TEST_F(CliEndToEnd, SendDeliversFilesToAServeThatAcceptsAll) {
  std::uint16_t port = start_server({"--accept", "all", "--exit-after", "2"});
  ASSERT_NE(port, 0);
  std::vector<std::uint8_t> bytes(200000);
  std::mt19937 random(7);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  auto file = root / "payload.bin";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  auto empty = root / "empty.txt";
  std::ofstream(empty).close();

  Process sender(
      {"send", file.string(), empty.string(), "--connect", "127.0.0.1:" + std::to_string(port),
       "--no-discovery", "--json", "--timeout", "20"},
      root / "send");
  EXPECT_EQ(sender.wait(), 0) << sender.err_text();
  EXPECT_EQ(server->wait(), 0) << server->err_text();

  auto received = root / "serve" / "Downloads" / "Brackenfly" / "payload.bin";
  std::ifstream in(received, std::ios::binary);
  std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, bytes);
  EXPECT_TRUE(std::filesystem::exists(root / "serve" / "Downloads" / "Brackenfly" / "empty.txt"));
  // The same history file the program keeps.
  EXPECT_TRUE(
      std::filesystem::exists(root / "send" / ".config" / "brackenfly" / "transfer_history.json"));
}

TEST_F(CliEndToEnd, TextReachesTheServerAndRejectedFilesFailTheSend) {
  std::uint16_t port = start_server({"--accept", "none"});
  ASSERT_NE(port, 0);
  std::string address = "127.0.0.1:" + std::to_string(port);
  Process text(
      {"text", "你好, brackenfly", "--connect", address, "--no-discovery", "--timeout", "20"},
      root / "send");
  EXPECT_EQ(text.wait(), 0) << text.err_text();
  auto event = server_event([](const nlohmann::json& e) { return e["event"] == "text"; });
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["text"], "你好, brackenfly");
  EXPECT_EQ((*event)["peer"], "cli-test");

  auto file = root / "refused.txt";
  std::ofstream(file) << "no thanks";
  Process send({"send", file.string(), "--connect", address, "--no-discovery", "--timeout", "20"},
               root / "send");
  EXPECT_EQ(send.wait(), 1);
  EXPECT_NE(send.out_text().find("对方拒绝接收"), std::string::npos) << send.out_text();

  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(), 0);
}

TEST_F(CliEndToEnd, FailuresAreOneLineAndANonZeroExit) {
  // A port nobody listens on: bind one, note it, close it.
  auto listener = listen_tcp_any_ipv4();
  ASSERT_TRUE(listener.ok());
  std::uint16_t dead_port = *local_port(*listener);
  listener->close();

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"bad arguments", {"send"}, 2, "send needs at least one file"},
      {"unknown command", {"fly"}, 2, "unknown command: fly"},
      {"missing file",
       {"send", (root / "nope.bin").string(), "--no-discovery"},
       1,
       "not a readable file"},
      {"unreachable address",
       {"text", "hi", "--connect", "127.0.0.1:" + std::to_string(dead_port), "--no-discovery"},
       1,
       "cannot connect to 127.0.0.1:" + std::to_string(dead_port)},
      {"nobody to send to",
       {"text", "hi", "--no-discovery", "--timeout", "0.3"},
       1,
       "no connected peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process process(c.args, root / "send");
    EXPECT_EQ(process.wait(), c.code);
    const std::string& err = process.err_text();
    EXPECT_EQ(err.rfind("brackenfly-cli: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

// Two programs on one configuration folder would announce one name and rewrite one identity
// file: the second is refused and told how to use another folder.
TEST_F(CliEndToEnd, ASecondProgramOnTheSameFolderIsRefused) {
  ASSERT_NE(start_server({}), 0);
  Process second({"text", "hi", "--no-discovery", "--timeout", "0.3"}, root / "serve");
  EXPECT_EQ(second.wait(), 1);
  const std::string& err = second.err_text();
  EXPECT_EQ(err.rfind("brackenfly-cli: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("--home DIR"), std::string::npos) << err;

  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(), 0);
  Process after({"text", "hi", "--no-discovery", "--timeout", "0.3"}, root / "serve");
  EXPECT_EQ(after.wait(), 1);
  EXPECT_NE(after.err_text().find("no connected peer"), std::string::npos) << after.err_text();
}

}  // namespace
}  // namespace bf::cli
