// The panel says goodbye on every orderly way out: another installation on the link drops
// it at once instead of listing it until its records expire. The panel runs on a virtual
// screen in one private namespace, the other installation (an engine in this process) in a
// second one on the same bridge. Also: a second panel on the same configuration folder is
// refused while the first runs.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "manager/engine/engine.h"
#include "manager/state/startup.h"
#include "mdns/netns.h"
#include "platform/desktop_test_support.h"
#include "ui/panel_harness.h"
// Last: it brings Xlib, whose macros (None, Bool) clash with names in other headers.
#include "shell/panel_program.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace bf {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* MENU_PATH = "/org/ayatana/NotificationItem/brackenfly/Menu";

GVariant* call(GDBusConnection* bus, const char* destination, const char* path,
               const char* interface, const char* method, GVariant* arguments) {
  return g_dbus_connection_call_sync(bus, destination, path, interface, method, arguments, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
}

// Clicks the tray menu entry labelled `label` of every other connection on the bus that
// has one; true when one was clicked.
bool click_tray_entry(GDBusConnection* bus, const std::string& label) {
  GVariant* names = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "ListNames", nullptr);
  if (names == nullptr) return false;
  bool clicked = false;
  GVariantIter* iter = nullptr;
  const char* name = nullptr;
  g_variant_get(names, "(as)", &iter);
  while (!clicked && g_variant_iter_next(iter, "&s", &name)) {
    if (name[0] != ':' || std::string(name) == g_dbus_connection_get_unique_name(bus)) continue;
    GVariant* reply = call(bus, name, MENU_PATH, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(iias)", 0, -1, nullptr));
    if (reply == nullptr) continue;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children) && !clicked; ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      g_variant_get_child(child, 0, "i", &id);
      GVariant* properties = g_variant_get_child_value(child, 1);
      const char* text = nullptr;
      if (g_variant_lookup(properties, "label", "&s", &text) && label == text) {
        GVariant* done = call(bus, name, MENU_PATH, "com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        if (done != nullptr) g_variant_unref(done);
        clicked = true;
      }
      g_variant_unref(properties);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
  }
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return clicked;
}

// Where the panel draws a control, in window coordinates: the same panel drawn off screen,
// at the same size and in the same language, clicked through `route` first (to open the
// settings window, say).
struct Control {
  ImVec2 min;
  ImVec2 max;
  ImVec2 centre() const { return ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2); }
  // Where a text field draws its caret and the start of its text.
  ImVec2 text_start() const { return ImVec2(min.x + 8, (min.y + max.y) / 2); }
};

std::optional<Control> control(const std::string& label,
                               const std::vector<std::string>& route = {}) {
  bf::testing::PanelHarness harness;
  // The toolkit takes no click in its very first frame.
  harness.frame();
  for (const auto& step : route) harness.click(step);
  harness.frame();
  harness.frame();
  const ProbedItem* item = harness.probe.find(label);
  if (item == nullptr) {
    std::string seen;
    for (const auto& i : harness.probe.items) seen += " [" + i.label + "]";
    ADD_FAILURE() << "no control " << label << "; drawn:" << seen;
    return std::nullopt;
  }
  return Control{item->min, item->max};
}

// The pixels of a small patch of a window around `point`; empty when they cannot be read.
std::vector<char> patch_at(Display* display, Window window, ImVec2 point) {
  constexpr int WIDTH = 16;
  constexpr int HEIGHT = 8;
  XImage* image =
      XGetImage(display, window, static_cast<int>(point.x) - WIDTH / 2,
                static_cast<int>(point.y) - HEIGHT / 2, WIDTH, HEIGHT, AllPlanes, ZPixmap);
  if (image == nullptr) return {};
  std::vector<char> pixels(image->data, image->data + image->bytes_per_line * image->height);
  XDestroyImage(image);
  return pixels;
}

// True once the panel draws the patch around `point` unlike every one of `before`, within
// 5 s: proof that it has taken in what came before (a window that opens shows in what it
// covers, a focused field its caret, typing its text).
bool drawn_anew(Display* display, Window window, ImVec2 point,
                const std::vector<std::vector<char>>& before) {
  return test::eventually(
      [&] {
        const auto now = patch_at(display, window, point);
        return !now.empty() && std::find(before.begin(), before.end(), now) == before.end();
      },
      5s);
}

// The patch once the panel has stopped changing it (a window that has just opened may take a
// few frames to reach its size): two reads 100 ms apart alike, within 5 s.
std::vector<char> settled_patch(Display* display, Window window, ImVec2 point) {
  auto last = patch_at(display, window, point);
  for (int read = 0; read < 50; ++read) {
    std::this_thread::sleep_for(100ms);
    auto now = patch_at(display, window, point);
    if (now == last) break;
    last = std::move(now);
  }
  return last;
}

// A user's click, through the X server's test extension: the pointer moves there, then the
// button goes down and up. No wait is needed between them: the toolkit reads where the
// pointer is at the start of each frame, and holds a press for one frame however soon the
// release follows. The window is mapped only after its first frame, so the control is there.
void click_window_at(Display* display, Window window, ImVec2 point) {
  int x = 0;
  int y = 0;
  Window child = 0;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), static_cast<int>(point.x),
                        static_cast<int>(point.y), &x, &y, &child);
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
}

// Digits, dots and colons as typed on the server's keyboard (shifted where the key needs it).
// The toolkit keeps typed characters in order, however many arrive between two frames.
void type_text(Display* display, const std::string& text) {
  for (char c : text) {
    const KeySym symbol = c == ':' ? XK_colon : c == '.' ? XK_period : XK_0 + (c - '0');
    const KeyCode code = XKeysymToKeycode(display, symbol);
    const bool shifted = XkbKeycodeToKeysym(display, code, 0, 0) != symbol;
    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    if (shifted) XTestFakeKeyEvent(display, shift, True, CurrentTime);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(display, shift, False, CurrentTime);
  }
  XSync(display, False);
}

class PanelGoodbye : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "ip", "dbus-daemon"}) {
      if (test::find_program(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
    std::string why;
    links_ = test::Namespaces::create(2, why);
    if (!links_) GTEST_SKIP() << why;
    std::filesystem::create_directories(home());

    xvfb_.emplace(inside(1, {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen",
                             "0", "1280x800x24"}));
    auto number = xvfb_->read_line(20s);
    ASSERT_TRUE(number.has_value()) << "Xvfb did not start";
    display_ = ":" + *number;
    // A session bus on a socket file: reachable from both namespaces.
    bus_daemon_.emplace(std::vector<std::string>{
        "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
        "--address=unix:path=" + (dir_.path() / "bus").string()});
    auto address = bus_daemon_->read_line(10s);
    ASSERT_TRUE(address.has_value()) << "no session bus";
    bus_address_ = *address;

    observer_state_ = std::make_shared<EngineState>();
    observer_state_->device_name = "observer";
    observer_state_->startup_peer_id = "observer-0000";
    observer_state_->current_peer_id_value = "observer-0000";
    const AppPaths paths = app_paths(dir_.path() / "observer");
    observer_state_->config_dir = paths.config_dir;
    observer_state_->received_dir = paths.received_dir;
    std::filesystem::create_directories(paths.config_dir);
    std::filesystem::create_directories(paths.received_dir);
    observer_ = std::make_unique<EngineHandle>(observer_state_);
    ASSERT_TRUE(links_->run_in(2, [&] { observer_->start_networking(); }));
  }
  // The observer's threads (discovery sending its goodbyes, readers) end on their own after
  // a shutdown; waiting for them keeps any from running while the process ends.
  void TearDown() override {
    if (observer_) observer_->shutdown();
    observer_.reset();
    std::weak_ptr<EngineState> weak = observer_state_;
    observer_state_.reset();
    EXPECT_TRUE(test::eventually([&] { return weak.expired(); }, 5s)) << "an engine thread lingers";
  }

  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::vector<std::string> inside(int index, std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", links_->name(index)});
    return argv;
  }
  std::unique_ptr<test::Program> start_panel() {
    return std::make_unique<test::Program>(
        inside(1, {program_}),
        std::map<std::string, std::string>{{"HOME", home().string()},
                                           {"HOSTNAME", "quitter"},
                                           {"XDG_CONFIG_HOME", (home() / ".config").string()},
                                           {"LANGUAGE", "en_US"},
                                           {"NO_AT_BRIDGE", "1"},
                                           {"DISPLAY", display_},
                                           {"DBUS_SESSION_BUS_ADDRESS", bus_address_}});
  }
  bool observer_lists_panel() {
    for (const auto& peer : observer_->snapshot().peers) {
      if (peer.display_name == "quitter") return true;
    }
    return false;
  }
  // Runs `work` with an X connection made from inside the panel's namespace.
  bool with_display(const std::function<void(Display*)>& work) {
    return links_->run_in(1, [&] {
      Display* display = XOpenDisplay(display_.c_str());
      if (display == nullptr) return;
      // A window gone under a read (the panel has quit) is an answer, not a reason to end
      // this process as Xlib's own handler would.
      XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
      work(display);
      XCloseDisplay(display);
    });
  }

  const std::string program_ = BF_PROGRAM;
  test::TempDir dir_;
  std::optional<test::Namespaces> links_;
  std::optional<test::ChildProcess> xvfb_;
  std::optional<test::ChildProcess> bus_daemon_;
  std::string display_;
  std::string bus_address_;
  std::shared_ptr<EngineState> observer_state_;
  std::unique_ptr<EngineHandle> observer_;
};

TEST_F(PanelGoodbye, EveryOrderlyExitIsSeenOnTheOtherSideAtOnce) {
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      bus_address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  // This test is the tray host: the panel's tray icon registers with it.
  GVariant* owned =
      call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
           "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u));
  ASSERT_NE(owned, nullptr);
  g_variant_unref(owned);

  struct Way {
    const char* name;
    std::function<bool(test::Program&)> quit;
  };
  const auto quit_button = control("Quit##quit");
  ASSERT_TRUE(quit_button.has_value()) << "the panel draws no Quit button";
  const std::vector<Way> ways = {
      {"Quit button",
       [&](test::Program&) {
         bool clicked = false;
         with_display([&](Display* display) {
           const Window window = test::find_panel_window(display);
           if (window == 0) return;
           click_window_at(display, window, quit_button->centre());
           clicked = true;
         });
         return clicked;
       }},
      {"SIGTERM", [](test::Program& p) { return ::kill(p.pid(), SIGTERM) == 0; }},
      {"SIGINT", [](test::Program& p) { return ::kill(p.pid(), SIGINT) == 0; }},
      {"tray Quit",
       [&](test::Program&) {
         return test::eventually([&] { return click_tray_entry(bus, "Quit Brackenfly"); }, 10s);
       }},
      {"window closed",
       [&](test::Program&) {
         bool asked = false;
         with_display([&](Display* display) {
           Window window = 0;
           test::eventually([&] { return (window = test::find_panel_window(display)) != 0; }, 20s);
           if (window != 0) test::ask_to_close(display, window);
           asked = window != 0;
         });
         return asked;
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    auto panel = start_panel();
    ASSERT_TRUE(test::eventually([&] { return observer_lists_panel(); }, 30s))
        << "the other side never found the panel: " << panel->error_output();
    // The window is up (and with it the quit paths) once it is mapped.
    with_display([&](Display* display) {
      test::eventually([&] { return test::find_panel_window(display) != 0; }, 20s);
    });
    ASSERT_TRUE(way.quit(*panel));
    const auto asked = Clock::now();
    EXPECT_TRUE(test::eventually([&] { return !observer_lists_panel(); }, 2s))
        << "still listed after 2 s";
    const auto gone_after =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    RecordProperty(std::string("drop_ms_") + way.name, static_cast<int>(gone_after.count()));
    const auto status = panel->wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << *status << " " << panel->error_output();
  }
  g_object_unref(bus);
}

// No goodbye at all: the lost connection makes the other side ask for the panel's records
// again, and nothing answers.
TEST_F(PanelGoodbye, AKilledPanelIsDroppedOnceItStopsAnswering) {
  auto panel = start_panel();
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& peer : observer_->snapshot().peers) {
          if (peer.display_name == "quitter" && peer.status == PeerStatus::Connected) return true;
        }
        return false;
      },
      30s))
      << panel->error_output();
  ASSERT_EQ(::kill(panel->pid(), SIGKILL), 0);
  const auto killed = Clock::now();
  EXPECT_TRUE(test::eventually([&] { return !observer_lists_panel(); }, 20s))
      << "still listed 20 s after the kill";
  RecordProperty(
      "drop_ms_killed",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count()));
}

TEST_F(PanelGoodbye, ASecondPanelOnTheSameFolderSaysOneIsRunningAndEnds) {
  auto first = start_panel();
  ASSERT_TRUE(test::eventually([&] { return observer_lists_panel(); }, 30s))
      << first->error_output();
  auto second = start_panel();
  const auto status = second->wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << "the second panel keeps running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_NE(second->error_output().find("already running"), std::string::npos)
      << second->error_output();
  // The first one is untouched by that.
  EXPECT_FALSE(first->wait_exit(500ms).has_value());
}

// When multicast is blocked, a user types the other device's address into the settings
// window: the panel dials it like --connect, here a command-line tool in the other namespace.
TEST_F(PanelGoodbye, TheSettingsAddressRowConnectsToATypedAddress) {
  const auto gear = control("⚙##settings");
  const auto box = control("##connect-address", {"⚙##settings"});
  const auto go = control("Connect##connect-address-go", {"⚙##settings"});
  ASSERT_TRUE(gear && box && go) << "the settings window has no address row";

  std::filesystem::create_directories(dir_.path() / "cli");
  test::ChildProcess cli(
      inside(2, {"env", "HOME=" + (dir_.path() / "cli").string(), "HOSTNAME=typed", BF_CLI_PATH,
                 "serve", "--no-discovery", "--json"}));
  const auto listening = cli.read_line(20s);
  ASSERT_TRUE(listening.has_value()) << "the tool did not start";
  const auto port = nlohmann::json::parse(*listening)["port"].get<int>();

  auto panel = start_panel();
  // The observer's row in the list changes what lies under the field: it is there first.
  ASSERT_TRUE(test::eventually([&] { return observer_lists_panel(); }, 30s))
      << panel->error_output();
  bool typed = false;
  with_display([&](Display* display) {
    Window window = 0;
    test::eventually([&] { return (window = test::find_panel_window(display)) != 0; }, 30s);
    if (window == 0) return;
    // Each step waits until the panel shows it: the panel itself (a window that exists is
    // not yet on screen, and a click before that is lost), the settings window over the
    // list, the address field focused (its caret), the address in it.
    const ImVec2 field = box->text_start();
    ASSERT_TRUE(test::eventually([&] { return !patch_at(display, window, field).empty(); }, 10s))
        << "the panel never showed";
    const auto under_settings = settled_patch(display, window, field);
    click_window_at(display, window, gear->centre());
    ASSERT_TRUE(drawn_anew(display, window, field, {under_settings})) << "no settings window";
    const auto unfocused = settled_patch(display, window, field);
    click_window_at(display, window, box->centre());
    ASSERT_TRUE(drawn_anew(display, window, field, {unfocused}))
        << "the address field never took the focus";
    const auto focused = patch_at(display, window, field);
    type_text(display, "10.77.0.2:" + std::to_string(port));
    ASSERT_TRUE(drawn_anew(display, window, field, {unfocused, focused}))
        << "the typed address never showed";
    click_window_at(display, window, go->centre());
    typed = true;
  });
  ASSERT_TRUE(typed) << panel->error_output();
  bool connected = false;
  const auto until = Clock::now() + 15s;
  while (!connected && Clock::now() < until) {
    const auto line = cli.read_line(1s);
    if (!line) continue;
    const auto event = nlohmann::json::parse(*line, nullptr, false);
    connected = !event.is_discarded() && event["event"] == "peer" &&
                event["status"] == "connected" && event["name"] == "quitter";
  }
  EXPECT_TRUE(connected) << "the tool never saw the panel connect";
}

}  // namespace
}  // namespace bf
