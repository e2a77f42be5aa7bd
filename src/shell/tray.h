#pragma once
// The tray icon and its menu ("Toggle Panel", a separator, "Quit Brackenfly"), run by a
// thread of its own that turns menu clicks into a TrayAction for the panel.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <thread>

#include "ui/tray_action.h"

namespace bf {

class Tray {
 public:
  // Shows the icon and starts the tray thread. Null when there is no tray: no display for
  // the toolkit, nothing on the desktop that shows tray icons, no place for the icon's
  // file, an icon the system refuses. The panel then runs without.
  // `cell` must outlive the returned object.
  static std::unique_ptr<Tray> start(TrayActionCell& cell);

  // Removes the icon, ends the thread and deletes the icon's file.
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

 private:
  explicit Tray(std::filesystem::path icon_dir) : icon_dir_(std::move(icon_dir)) {}

  std::filesystem::path icon_dir_;  // Linux: private folder holding the icon's PNG
  std::uintptr_t window_ = 0;       // Windows: the tray thread's message window (HWND)
  std::thread thread_;
};

}  // namespace bf
