// The panel's horizontal position, and its window state on a real (virtual) X server.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/desktop.h"
#include "platform/desktop_test_support.h"

// Xlib's macros (None, Bool, Status) break GoogleTest's headers: include it last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace bf {
namespace {

TEST(WindowX, FromThePrimaryMonitor) {
  struct Case {
    std::optional<VideoMode> mode;
    int want;
  };
  const Case cases[] = {
      {VideoMode{1920, 1080}, 1564}, {VideoMode{1024, 500}, 924}, {std::nullopt, 924},
      {VideoMode{800, 600}, 444},    {VideoMode{799, 1200}, 924}, {VideoMode{0, 0}, 924},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode ? std::to_string(c.mode->width) + "x" + std::to_string(c.mode->height)
                        : "unknown");
    EXPECT_EQ(window_x_for(c.mode), c.want);
  }
}

std::vector<std::string> net_wm_state(Display* display, Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<std::string> names;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), 0, 64,
                         False, XA_ATOM, &type, &format, &count, &after, &data) != Success ||
      !data) {
    return names;
  }
  for (unsigned long i = 0; i < count; ++i) {
    char* name = XGetAtomName(display, reinterpret_cast<Atom*>(data)[i]);
    names.emplace_back(name);
    XFree(name);
  }
  XFree(data);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(X11PanelState, SkipTaskbarAndAboveKeepingWhatIsThere) {
  const std::string xvfb = test::find_program("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed";
  // -displayfd picks a free display and tells us which.
  test::ChildProcess server(
      {xvfb, "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "640x480x24"});
  const auto number = server.read_line();
  ASSERT_TRUE(number.has_value()) << "Xvfb did not start";
  Display* display = XOpenDisplay((":" + *number).c_str());
  ASSERT_NE(display, nullptr);

  const Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
  // What the toolkit may already have written before we are called.
  Atom above = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&above), 1);

  set_x11_panel_state(display, window);
  EXPECT_EQ(net_wm_state(display, window),
            (std::vector<std::string>{"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR"}));
  set_x11_panel_state(nullptr, window);  // no display: nothing happens

  XDestroyWindow(display, window);
  XCloseDisplay(display);
}

}  // namespace
}  // namespace bf
