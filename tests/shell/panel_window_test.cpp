// The real program on a virtual X server: the panel window's state, its place on a
// 1920 x 1080 screen, and a screenshot for people to look at (panel_screenshot.png in the
// build folder). The program starts discovery, so it runs in a network namespace of its own
// that has nothing but a loopback interface.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/desktop_test_support.h"
#include "platform/process.h"
#include "shell/private_network.h"

namespace bf {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::PrivateNetwork;

std::string output_of(const std::vector<std::string>& argv) {
  auto run = run_and_capture(argv, 10s);
  return run && run->exit_status == 0 ? run->standard_output : "";
}

// The number after "label:" in xwininfo's report, or -1. (No std::regex here: g++ 12
// warns inside it under the sanitizers.)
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

TEST(PanelWindow, OnAVirtualScreenInAPrivateNetwork) {
#ifdef BF_PROGRAM
  const std::string program = BF_PROGRAM;
#else
  const std::string program = BF_BINARY_DIR "/src/shell/brackenfly";
#endif
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  for (const char* tool : {"Xvfb", "xwininfo", "xprop", "convert", "ip"}) {
    if (test::find_program(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  }
  ASSERT_EQ(::access(program.c_str(), X_OK), 0) << program;

  test::TempDir dir;
  PrivateNetwork network("panel");
  ASSERT_TRUE(network.ok());
  std::filesystem::create_directories(dir.path() / "home");

  ChildProcess server(
      network.inside({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0",
                      "1920x1080x24", "-fbdir", dir.path().string()}));
  const auto number = server.read_line(20s);
  ASSERT_TRUE(number.has_value()) << "Xvfb did not start";
  // Xlib tries the abstract socket first, and those belong to the network namespace: every
  // X client of this test runs inside, where no other server can answer to the same number.
  const std::string display = ":" + *number;

  ChildProcess panel(network.inside({program}),
                     {{"DISPLAY", display},
                      {"HOME", (dir.path() / "home").string()},
                      {"XDG_CONFIG_HOME", (dir.path() / "home" / ".config").string()},
                      {"LANGUAGE", "zh_CN"},
                      {"NO_AT_BRIDGE", "1"},
                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}},
                     dir.path() / "panel.log");
  std::string info;
  ASSERT_TRUE(test::eventually(
      [&] {
        info = output_of(network.inside({"xwininfo", "-display", display, "-name", "Brackenfly"}));
        return info.find("IsViewable") != std::string::npos;
      },
      60s))
      << "no Brackenfly window was mapped; the program said:\n"
      << test::read_file(dir.path() / "panel.log");

  EXPECT_EQ(field(info, "Absolute upper-left X"), 1920 - 340 - 16) << info;
  EXPECT_EQ(field(info, "Absolute upper-left Y"), 48) << info;
  EXPECT_EQ(field(info, "Width"), 340) << info;
  EXPECT_EQ(field(info, "Height"), 470) << info;

  const std::string id = window_id(info);
  ASSERT_EQ(id.rfind("0x", 0), 0u) << info;
  const std::string state =
      output_of(network.inside({"xprop", "-display", display, "-id", id, "_NET_WM_STATE"}));
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;

  // The panel draws at least twice a second; give it a few frames, then the framebuffer
  // file that Xvfb keeps is the screen as shown.
  const std::string framebuffer = "xwd:" + (dir.path() / "Xvfb_screen0").string();
  const std::string crop = "340x470+" + std::to_string(1920 - 340 - 16) + "+48";
  const std::string screenshot = BF_BINARY_DIR "/panel_screenshot.png";
  std::string spread;
  EXPECT_TRUE(test::eventually(
      [&] {
        spread = output_of({"convert", framebuffer, "-crop", crop, "+repage", "-format",
                            "%[fx:standard_deviation]", "info:"});
        return std::strtod(spread.c_str(), nullptr) > 0.02;
      },
      20s))
      << "the panel's area stays blank (spread " << spread << ")";
  auto saved =
      run_and_capture({"convert", framebuffer, "-crop", crop, "+repage", "png:" + screenshot}, 20s);
  EXPECT_TRUE(saved && saved->exit_status == 0);
  EXPECT_TRUE(std::filesystem::exists(screenshot));
}

// What the desktop sees of the window: its class, which the launcher's StartupWMClass names so
// the menu entry and the running window are one application, and its icon.
TEST(PanelWindow, CarriesTheLaunchersClassAndTheParachuteIcon) {
#ifdef BF_PROGRAM
  const std::string program = BF_PROGRAM;
#else
  const std::string program = BF_BINARY_DIR "/src/shell/brackenfly";
#endif
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  for (const char* tool : {"Xvfb", "xwininfo", "xprop", "ip"}) {
    if (test::find_program(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  }
  ASSERT_EQ(::access(program.c_str(), X_OK), 0) << program;

  test::TempDir dir;
  PrivateNetwork network("panel-icon");
  ASSERT_TRUE(network.ok());
  std::filesystem::create_directories(dir.path() / "home");
  ChildProcess server(network.inside(
      {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x800x24"}));
  const auto number = server.read_line(20s);
  ASSERT_TRUE(number.has_value()) << "Xvfb did not start";
  const std::string display = ":" + *number;
  ChildProcess panel(network.inside({program}),
                     {{"DISPLAY", display},
                      {"HOME", (dir.path() / "home").string()},
                      {"XDG_CONFIG_HOME", (dir.path() / "home" / ".config").string()},
                      {"NO_AT_BRIDGE", "1"},
                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}},
                     dir.path() / "panel.log");
  std::string info;
  ASSERT_TRUE(test::eventually(
      [&] {
        info = output_of(network.inside({"xwininfo", "-display", display, "-name", "Brackenfly"}));
        return info.find("IsViewable") != std::string::npos;
      },
      60s))
      << test::read_file(dir.path() / "panel.log");
  const std::string id = window_id(info);
  ASSERT_EQ(id.rfind("0x", 0), 0u) << info;
  auto property = [&](const char* name) {
    return output_of(network.inside({"xprop", "-display", display, "-id", id, name}));
  };

  const std::string launcher = test::read_file(BF_SOURCE_DIR "/packaging/brackenfly.desktop");
  EXPECT_NE(launcher.find("\nStartupWMClass=Brackenfly\n"), std::string::npos);
  EXPECT_EQ(property("WM_CLASS"), "WM_CLASS(STRING) = \"brackenfly\", \"Brackenfly\"\n");

  const std::string icon = property("_NET_WM_ICON");
  for (const char* size : {"Icon (16 x 16)", "Icon (48 x 48)", "Icon (128 x 128)"}) {
    EXPECT_NE(icon.find(size), std::string::npos) << size << " missing in:\n"
                                                  << icon.substr(0, 300);
  }
}

}  // namespace
}  // namespace bf
