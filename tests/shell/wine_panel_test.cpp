// The Windows program (cross-built brackenfly.exe) under Wine on a virtual X server: the
// window's size and place on a 1920 x 1080 screen, and a screenshot for people to look at
// (wine_panel_screenshot.png in the build folder).
//
// Under Wine every socket of a Windows program is made by the wineserver process. So the
// X server, a wineserver of a private Wine prefix and the program all start inside a network
// namespace that has nothing but a loopback interface, and the wineserver is ended there
// before the namespace goes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/desktop_test_support.h"
#include "platform/process.h"
#include "shell/private_network.h"

namespace bf {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::PrivateNetwork;

// The Windows build's panel, named by BF_WINDOWS_PANEL (scripts/test.sh sets it after the
// Windows build); never guessed, so a stale program from an earlier build is not tested.
std::string windows_panel() {
  const char* path = std::getenv("BF_WINDOWS_PANEL");
  return path != nullptr ? path : "";
}

std::string output_of(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 10s) {
  auto run = run_and_capture(argv, limit);
  return run && run->exit_status == 0 ? run->standard_output : "";
}

// The number after "label:" in xwininfo's report, or -1.
int field(const std::string& text, const std::string& label) {
  const auto at = text.find(label + ":");
  if (at == std::string::npos) return -1;
  return static_cast<int>(std::strtol(text.c_str() + at + label.size() + 1, nullptr, 10));
}

// The window id ("0x...") in xwininfo's report, or empty.
std::string window_id(const std::string& text) {
  const std::string label = "Window id: ";
  const auto at = text.find(label);
  if (at == std::string::npos) return {};
  const auto begin = at + label.size();
  return text.substr(begin, text.find(' ', begin) - begin);
}

// argv with `env` set, through env(1): the netns helper runs plain argv lists.
std::vector<std::string> with_env(const std::map<std::string, std::string>& env,
                                  std::vector<std::string> argv) {
  std::vector<std::string> full{"env"};
  for (const auto& [name, value] : env) full.push_back(name + "=" + value);
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

TEST(WinePanel, StartsInAPrivateNetworkWithItsWindowAndScreenshot) {
  const std::string program = windows_panel();
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (program.empty()) GTEST_SKIP() << "BF_WINDOWS_PANEL does not name a brackenfly.exe";
  ASSERT_EQ(::access(program.c_str(), R_OK), 0) << program;
  for (const char* tool :
       {"wine", "wineserver", "Xvfb", "xwininfo", "xprop", "convert", "ip", "env"}) {
    if (test::find_program(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  }

  test::TempDir dir;
  PrivateNetwork network("wine");
  ASSERT_TRUE(network.ok());
  std::filesystem::create_directories(dir.path() / "home");

  ChildProcess server(
      network.inside({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0",
                      "1920x1080x24", "-fbdir", dir.path().string()}));
  const auto number = server.read_line(20s);
  ASSERT_TRUE(number.has_value()) << "Xvfb did not start";
  const std::string display = ":" + *number;

  // A prefix of its own (never the user's), no prompts to install Mono or Gecko, no debug
  // chatter.
  const std::map<std::string, std::string> wine_env{
      {"WINEPREFIX", (dir.path() / "wineprefix").string()},
      {"WINEDEBUG", "-all"},
      {"WINEDLLOVERRIDES", "mscoree,mshtml=d"},
      {"DISPLAY", display},
      {"HOME", (dir.path() / "home").string()},
      {"LANG", "zh_CN.UTF-8"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
  // The wineserver is started here, inside, in the foreground; every Wine process of the
  // prefix connects to it instead of starting its own.
  ChildProcess wineserver(network.inside(with_env(wine_env, {"wineserver", "-f", "-p"})), {},
                          dir.path() / "wineserver.log");
  // Ends every Windows process of the prefix and the wineserver, inside the namespace, before
  // the namespace and the prefix are removed.
  struct EndWine {
    const PrivateNetwork& network;
    const std::map<std::string, std::string>& env;
    ChildProcess& server;
    ~EndWine() {
      (void)run_and_capture(network.inside(with_env(env, {"wineserver", "-k"})), 20s);
      server.stop();
    }
  } end_wine{network, wine_env, wineserver};

  ChildProcess panel(network.inside(with_env(wine_env, {"wine", program})), {},
                     dir.path() / "panel.log");
  std::string info;
  // The prefix is made on first use (a few seconds, more on a busy machine).
  ASSERT_TRUE(test::eventually(
      [&] {
        info = output_of(network.inside({"xwininfo", "-display", display, "-name", "Brackenfly"}));
        return info.find("IsViewable") != std::string::npos;
      },
      120s))
      << "no Brackenfly window was mapped; Wine said:\n"
      << test::read_file(dir.path() / "panel.log");

  EXPECT_EQ(field(info, "Width"), 340) << info;
  EXPECT_EQ(field(info, "Height"), 470) << info;
  EXPECT_EQ(field(info, "Absolute upper-left X"), 1920 - 340 - 16) << info;
  EXPECT_EQ(field(info, "Absolute upper-left Y"), 48) << info;

  // Wine hands the Win32 state to the X window manager: a tool window skips the taskbar, a
  // topmost window stays above.
  const std::string id = window_id(info);
  ASSERT_EQ(id.rfind("0x", 0), 0u) << info;
  const std::string state =
      output_of(network.inside({"xprop", "-display", display, "-id", id, "_NET_WM_STATE"}));
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;

  const std::string framebuffer = "xwd:" + (dir.path() / "Xvfb_screen0").string();
  const std::string crop = "340x470+" + std::to_string(1920 - 340 - 16) + "+48";
  const std::string screenshot = BF_BINARY_DIR "/wine_panel_screenshot.png";
  std::string spread;
  EXPECT_TRUE(test::eventually(
      [&] {
        spread = output_of({"convert", framebuffer, "-crop", crop, "+repage", "-format",
                            "%[fx:standard_deviation]", "info:"});
        return std::strtod(spread.c_str(), nullptr) > 0.02;
      },
      30s))
      << "the panel's area stays blank (spread " << spread << ")";
  auto saved =
      run_and_capture({"convert", framebuffer, "-crop", crop, "+repage", "png:" + screenshot}, 20s);
  EXPECT_TRUE(saved && saved->exit_status == 0);
  EXPECT_TRUE(std::filesystem::exists(screenshot));
}

}  // namespace
}  // namespace bf
