#pragma once
// Desktop services the panel uses: the file chooser, opening a file with its default
// application, launch at login, and the window's placement and state (X11 or Win32).
#include <filesystem>
#include <optional>
#include <vector>

namespace bf {

// The desktop's multi-select file chooser (Linux: portal, then zenity, then kdialog;
// Windows: the system's file-open dialog). Blocks the calling thread until it closes.
// Cancel, failure or a non-local file: no paths. Nothing at all when there is no chooser to
// ask (Linux: no portal answers and neither tool can be started; Windows: the dialog cannot
// be created).
std::optional<std::vector<std::filesystem::path>> choose_files();

// Starts the desktop's opener for `path` without waiting and without leaving a zombie.
// False when the process could not be started.
bool open_with_default_app(const std::filesystem::path& path);

// Launch at login: on exactly when the autostart entry exists (Linux: the XDG autostart
// file; Windows: the value "Brackenfly" under the current user's Run key). Read afresh on
// every call.
bool launch_at_login_enabled();
// Writes (atomically) or deletes the autostart entry for the running executable; failures
// are silent.
void set_launch_at_login(bool on);

struct VideoMode {
  int width = 0;
  int height = 0;
};
// x of the window's left edge: width - 340 - 16 on a screen of at least 800 x 600, else 924.
int window_x_for(std::optional<VideoMode> primary_monitor);

// X11 only: marks a window that is not yet mapped as skip-taskbar and always-on-top.
// `display` is the Xlib Display*, `window` the X11 Window id.
void set_x11_panel_state(void* display, unsigned long window);

// Windows only: keeps a window that is not yet shown out of the taskbar and above others.
// `window` is the HWND.
void set_win32_panel_state(void* window);

}  // namespace bf
