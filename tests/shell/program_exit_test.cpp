// How the real program ends: closed by the window system (the exit hook, then teardown),
// and without any display (one diagnostic line, then a normal exit). The program starts
// discovery, so it runs in a network namespace of its own with only a loopback interface.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_test_support.h"
#include "shell/private_network.h"

// Last: Xlib defines macros (None, Bool) that clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace bf {
namespace {

using namespace std::chrono_literals;

// The program under test: its standard error collected, its exit awaited with a limit.
class Program {
 public:
  Program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (!env.count(name) && name != "DISPLAY" && name != "WAYLAND_DISPLAY") {
        entries.push_back(entry);
      }
    }
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, 1);
      ::dup2(fds[1], 2);
      ::execvpe(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    error_fd_ = fds[0];
    ::fcntl(error_fd_, F_SETFL, O_NONBLOCK);
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (error_fd_ >= 0) ::close(error_fd_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The wait status once the program has ended; nothing when it runs past `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      drain();
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        drain();
        return status;
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      pollfd p{error_fd_, POLLIN, 0};
      ::poll(&p, 1, 20);
    }
    return std::nullopt;
  }
  const std::string& error_output() const { return error_output_; }

 private:
  void drain() {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(error_fd_, buffer, sizeof buffer)) > 0) {
      error_output_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int error_fd_ = -1;
  std::string error_output_;
};

// The program's mapped top-level window, found by its class.
Window find_panel_window(Display* display) {
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) {
    return 0;
  }
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    XClassHint hint{};
    if (!XGetClassHint(display, children[i], &hint)) continue;
    XWindowAttributes attributes{};
    if (std::string(hint.res_class) == "Brackenfly" &&
        XGetWindowAttributes(display, children[i], &attributes) &&
        attributes.map_state == IsViewable) {
      found = children[i];
    }
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  XFree(children);
  return found;
}

// What a window manager sends when the user closes a window.
void ask_to_close(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

class ProgramExit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    for (const char* tool : {"Xvfb", "ip"}) {
      if (test::find_program(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
    ASSERT_EQ(::access(program_.c_str(), X_OK), 0) << program_;
    ASSERT_TRUE(network_.ok());
    std::filesystem::create_directories(home());
  }

  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::map<std::string, std::string> environment() const {
    return {{"HOME", home().string()},
            {"XDG_CONFIG_HOME", (home() / ".config").string()},
            {"LANGUAGE", "en_US"},
            {"NO_AT_BRIDGE", "1"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
  }

  const std::string program_ = BF_PROGRAM;
  test::TempDir dir_;
  test::PrivateNetwork network_{"exit"};
};

TEST_F(ProgramExit, ClosedByTheWindowSystemEndsNormally) {
  test::ChildProcess server(network_.inside(
      {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x800x24"}));
  const auto number = server.read_line(20s);
  ASSERT_TRUE(number.has_value()) << "Xvfb did not start";
  const std::string display_name = ":" + *number;

  auto env = environment();
  env["DISPLAY"] = display_name;
  Program brackenfly(network_.inside({program_}), env);

  Window window = 0;
  ASSERT_TRUE(network_.run_inside([&] {
    Display* display = XOpenDisplay(display_name.c_str());
    if (display == nullptr) return;
    test::eventually([&] { return (window = find_panel_window(display)) != 0; }, 60s);
    if (window != 0) ask_to_close(display, window);
    XCloseDisplay(display);
  }));
  ASSERT_NE(window, 0u) << "no Brackenfly window was mapped: " << brackenfly.error_output();

  const auto status = brackenfly.wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << "still running after the close request";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << brackenfly.error_output();
  EXPECT_EQ(brackenfly.error_output().find("启动失败"), std::string::npos)
      << brackenfly.error_output();
}

TEST_F(ProgramExit, WithoutADisplayItSaysWhyAndEndsNormally) {
  Program brackenfly(network_.inside({program_}), environment());
  const auto status = brackenfly.wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << "still running without a display";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  const std::string& error = brackenfly.error_output();
  const std::string prefix = "Brackenfly 启动失败：";
  const auto at = error.find(prefix);
  ASSERT_NE(at, std::string::npos) << error;
  const auto end = error.find('\n', at);
  ASSERT_NE(end, std::string::npos) << error;
  EXPECT_GT(end, at + prefix.size()) << "no error text after the prefix: " << error;
}

}  // namespace
}  // namespace bf
