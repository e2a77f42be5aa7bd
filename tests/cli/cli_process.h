#pragma once
// brackenfly-cli as a child process with its own HOME and its output captured, and a fixture
// with a temporary root and a `serve` process speaking JSON.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace bf::cli {

using namespace std::chrono_literals;

class Process {
 public:
  // `runner`, when given, is a program (absolute path first) that runs the tool with `args`,
  // e.g. {"/usr/bin/strace", "-o", "log"}.
  Process(const std::vector<std::string>& args, const std::filesystem::path& home,
          const std::vector<std::string>& runner = {}) {
    int out[2];
    int err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Nobody at a terminal: a tool that would ask a question must not wait for an answer.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> env{"HOME=" + home.string(), "HOSTNAME=cli-test",
                                 "PATH=/usr/bin:/bin"};
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      // Sanitizer settings carry over so the sanitizer build checks the child too.
      if (entry.rfind("ASAN_", 0) == 0 || entry.rfind("UBSAN_", 0) == 0 ||
          entry.rfind("LSAN_", 0) == 0 || entry.rfind("TSAN_", 0) == 0) {
        env.push_back(entry);
      }
    }
    std::vector<char*> argv;
    for (const auto& r : runner) argv.push_back(const_cast<char*>(r.c_str()));
    argv.push_back(const_cast<char*>(BF_CLI_PATH));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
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
  pid_t pid() const { return pid_; }
  const std::string& err_text() const { return err_text_; }
  // Standard error so far, while the program runs on.
  const std::string& err_text_now() {
    drain(err_, err_text_);
    return err_text_;
  }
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

}  // namespace bf::cli
