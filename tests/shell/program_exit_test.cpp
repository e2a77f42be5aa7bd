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
// Last: it brings Xlib, whose macros (None, Bool) clash with names in other headers.
#include "shell/panel_program.h"

namespace bf {
namespace {

using namespace std::chrono_literals;
using test::ask_to_close;
using test::find_panel_window;
using test::Program;

class ProgramExit : public ::testing::Test {
 protected:
  // A missing precondition of the machine (root, Xvfb, ip) skips the test, while a program that
  // cannot be run or a namespace that was not set up fails it. The members are built before this
  // runs, so network_ has already tried to add its namespace when root is checked.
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
  // Destroyed before dir_, and after the processes a test body holds as locals, so the namespace
  // is deleted last of what runs in it. For process 4242 its name is "bf-exit-4242".
  test::PrivateNetwork network_{"exit"};
};

TEST_F(ProgramExit, ClosedByTheWindowSystemEndsNormally) {
  // "-displayfd 1" makes Xvfb choose a free display number and print it on standard output once it
  // is ready, so reading that line is also the wait for the server.
  test::ChildProcess server(network_.inside(
      {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x800x24"}));
  const auto number = server.read_line(20s);
  ASSERT_TRUE(number.has_value()) << "Xvfb did not start";
  const std::string display_name = ":" + *number;

  auto env = environment();
  env["DISPLAY"] = display_name;
  Program brackenfly(network_.inside({program_}), env);

  Window window = 0;
  // run_inside joins its thread before it returns, so the lambda may write `window` by reference.
  // It returns true even when the display could not be opened; `window` is then still 0 and the
  // check after it fails.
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
  // WEXITSTATUS has a meaning only when WIFEXITED holds; a program killed by a signal fails on the
  // first half.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << brackenfly.error_output();
  // A failed start also ends with status 0, as the next test shows, so only the missing failure
  // message proves that the program really ran.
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
  // A newline straight after the prefix gives end == at + prefix.size(), so the strict comparison
  // asks for at least one byte of reason.
  EXPECT_GT(end, at + prefix.size()) << "no error text after the prefix: " << error;
}

}  // namespace
}  // namespace bf
