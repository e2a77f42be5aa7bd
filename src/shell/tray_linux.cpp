#include "shell/panel_window.h"
#include "shell/tray.h"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <system_error>

#include "shell/tray_icon.h"
#include "ui/ui_texts.h"

namespace bf {
namespace {

constexpr const char* ICON_NAME = "brackenfly-tray";

// The indicator takes its picture from a file (an icon name in a theme folder), so the
// embedded PNG is written into a private folder for the run.
std::filesystem::path write_icon_file() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path base = runtime != nullptr && runtime[0] == '/'
                                   ? std::filesystem::path(runtime)
                                   : std::filesystem::temp_directory_path();
  std::string pattern = (base / "brackenfly-tray-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  const std::filesystem::path dir = pattern;
  const auto png = embedded_tray_icon_png();
  std::ofstream out(dir / (std::string(ICON_NAME) + ".png"), std::ios::binary);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  out.close();
  if (!out) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return {};
  }
  return dir;
}

bool session_bus_has_owner(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned;
}

bool xembed_tray_exists() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
}

// Something shows tray icons: a StatusNotifier host, or an old XEmbed tray. Without one
// the indicator would only leave an unmapped stand-in window behind.
bool tray_host_exists() {
  return session_bus_has_owner("org.kde.StatusNotifierWatcher") || xembed_tray_exists();
}

void store_action(TrayActionCell* cell, TrayAction action) {
  cell->store(static_cast<std::uint8_t>(action));
  // Acted on at once rather than at the panel's next timed frame: a Quit sends its goodbyes
  // sooner.
  wake_panel_window();
}

GtkWidget* menu_entry(GtkWidget* menu, const std::string& text) {
  GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

// The tray thread: GTK lives on this thread alone. `started` reports whether the toolkit
// came up; the thread then runs GTK's loop until stopped from ~Tray.
void run_tray(TrayActionCell* cell, std::string icon_dir, std::promise<bool> started) {
  if (!gtk_init_check(nullptr, nullptr) || !tray_host_exists()) {
    started.set_value(false);
    return;
  }
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* toggle = menu_entry(menu, tr(texts::TRAY_TOGGLE));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  GtkWidget* quit = menu_entry(menu, tr(texts::TRAY_QUIT));
  g_signal_connect_swapped(
      toggle, "activate",
      G_CALLBACK(+[](TrayActionCell* c) { store_action(c, TrayAction::TogglePanel); }), cell);
  g_signal_connect_swapped(
      quit, "activate", G_CALLBACK(+[](TrayActionCell* c) { store_action(c, TrayAction::Quit); }),
      cell);
  gtk_widget_show_all(menu);

  AppIndicator* indicator = app_indicator_new_with_path(
      "brackenfly", ICON_NAME, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
  app_indicator_set_title(indicator, "Brackenfly");
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  started.set_value(true);

  gtk_main();

  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
  // The indicator holds the menu: releasing it releases both.
  g_object_unref(indicator);
}

}  // namespace

std::unique_ptr<Tray> Tray::start(TrayActionCell& cell) {
  std::filesystem::path icon_dir = write_icon_file();
  if (icon_dir.empty()) return nullptr;
  std::unique_ptr<Tray> tray(new Tray(icon_dir));
  std::promise<bool> started;
  std::future<bool> up = started.get_future();
  try {
    tray->thread_ = std::thread(run_tray, &cell, icon_dir.string(), std::move(started));
  } catch (const std::system_error&) {
    std::abort();  // a thread that cannot start ends the process
  }
  if (!up.get()) {
    tray->thread_.join();
    return nullptr;  // ~Tray removes the icon's folder
  }
  return tray;
}

Tray::~Tray() {
  if (thread_.joinable()) {
    g_idle_add(
        +[](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
    thread_.join();
  }
  std::error_code ignored;
  std::filesystem::remove_all(icon_dir_, ignored);
}

}  // namespace bf
