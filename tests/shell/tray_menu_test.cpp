// The tray's menu as a tray host sees it: a private session bus where the test owns the
// StatusNotifierWatcher name (so a tray host "exists"), a virtual X server for the toolkit,
// and clicks delivered the way a host delivers them, through the menu's D-Bus interface.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop_test_support.h"
#include "shell/tray.h"
#include "ui/ui_texts.h"

namespace bf {
namespace {

using namespace std::chrono_literals;

constexpr const char* MENU_PATH = "/org/ayatana/NotificationItem/brackenfly/Menu";

// Gives the reply, which the caller must unref, or null on a D-Bus error or after 2000 ms; the
// error itself is dropped. A floating `arguments` is consumed by the call, so callers build it in
// place and never unref it.
GVariant* call(GDBusConnection* bus, const char* destination, const char* path,
               const char* interface, const char* method, GVariant* arguments) {
  return g_dbus_connection_call_sync(bus, destination, path, interface, method, arguments, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
}

// The other connection on the bus: the tray thread's.
std::optional<std::string> tray_connection(GDBusConnection* bus) {
  // ListNames mixes well-known names with unique ones; a unique name starts with ':'. With the
  // test as ":1.0" and the tray as ":1.1", only ":1.1" passes both conditions. The last match
  // wins, so the result is clear only while no third client is on this private bus.
  GVariant* names = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "ListNames", nullptr);
  if (names == nullptr) return std::nullopt;
  std::optional<std::string> found;
  GVariantIter* iter = nullptr;
  const char* name = nullptr;
  g_variant_get(names, "(as)", &iter);
  // "&s" lends a pointer into `names`; `found` copies the text before `names` is released.
  while (g_variant_iter_next(iter, "&s", &name)) {
    if (name[0] == ':' && std::string(name) != g_dbus_connection_get_unique_name(bus)) {
      found = name;
    }
  }
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return found;
}

// The dbusmenu id of the entry labelled `label`, or -1.
int entry_id(GDBusConnection* bus, const std::string& tray, const std::string& label) {
  // Asks for the layout from the root (id 0) to full depth (-1); the null stands for an empty list
  // of property names, which means all properties. The reply holds a revision and then the layout,
  // itself an id, a property map and the children, hence child 1 and then child 2.
  GVariant* reply = call(bus, tray.c_str(), MENU_PATH, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(iias)", 0, -1, nullptr));
  if (reply == nullptr) return -1;
  int id = -1;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  // Looks at the root's direct entries only and stops at the first match, since `id` is then no
  // longer negative.
  for (gsize i = 0; i < g_variant_n_children(children) && id < 0; ++i) {
    // Children travel as an array of variants, so each one is unboxed before its id and properties
    // can be read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 child_id = 0;
    GVariant* properties = nullptr;
    g_variant_get_child(child, 0, "i", &child_id);
    properties = g_variant_get_child_value(child, 1);
    const char* text = nullptr;
    // An entry without a label, such as a separator, fails the lookup and `text` is not compared.
    // `text` points into `properties`, so the comparison comes before the unref.
    if (g_variant_lookup(properties, "label", "&s", &text) && label == text) id = child_id;
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return id;
}

// Sends the "clicked" event with a dummy value and timestamp 0. A failed call is not reported
// here; the caller notices it because the cell does not change.
void click(GDBusConnection* bus, const std::string& tray, int id) {
  GVariant* reply = call(bus, tray.c_str(), MENU_PATH, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  if (reply != nullptr) g_variant_unref(reply);
}

TEST(TrayMenu, ClicksBecomeTheLastRequestForThePanel) {
  for (const char* tool : {"Xvfb", "dbus-daemon"}) {
    if (test::find_program(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  }
  test::ChildProcess bus_daemon(
      {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"});
  const auto address = bus_daemon.read_line(10s);
  ASSERT_TRUE(address.has_value()) << "no session bus";
  // Only Unix sockets: nothing here reaches the network.
  test::ChildProcess server({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset"});
  const auto number = server.read_line(20s);
  ASSERT_TRUE(number.has_value()) << "Xvfb did not start";
  ::setenv("DISPLAY", (":" + *number).c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);

  // The message bus flag makes GLib say Hello to the daemon and receive a unique name, which
  // tray_connection needs to tell the test from the tray.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  // The watcher name has to be owned before Tray::start, so that the tray finds a host when it
  // looks for one.
  GVariant* owned =
      call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
           "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u));
  ASSERT_NE(owned, nullptr);
  g_variant_unref(owned);

  // Declared outside the block so that it outlives the tray that writes to it. The block ends the
  // tray while the bus connection, the X server and the bus daemon are still there.
  TrayActionCell cell{0};
  {
    auto tray = Tray::start(cell);
    ASSERT_NE(tray, nullptr);

    std::optional<std::string> tray_name;
    int toggle = -1;
    int quit = -1;
    // The menu reaches the bus some time after start returns, so each try looks up the connection
    // and both ids afresh until all three are found.
    ASSERT_TRUE(test::eventually(
        [&] {
          tray_name = tray_connection(bus);
          if (!tray_name) return false;
          toggle = entry_id(bus, *tray_name, tr(texts::TRAY_TOGGLE));
          quit = entry_id(bus, *tray_name, tr(texts::TRAY_QUIT));
          return toggle >= 0 && quit >= 0;
        },
        10s))
        << "the tray menu never appeared on the bus";

    click(bus, *tray_name, toggle);
    EXPECT_TRUE(test::eventually([&] { return cell.load() == 1; }, 5s));
    // Back to 0, so the second round does not start from the first one's value. Toggle (1) and
    // then quit (2) must leave 2: the later request replaces the earlier one, where adding them up
    // would give 3.
    cell.store(0);
    click(bus, *tray_name, toggle);
    click(bus, *tray_name, quit);
    EXPECT_TRUE(test::eventually([&] { return cell.load() == 2; }, 5s));
  }
  g_object_unref(bus);
}

}  // namespace
}  // namespace bf
