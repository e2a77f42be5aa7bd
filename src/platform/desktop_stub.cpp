#include "platform/desktop.h"

// Placeholder until the desktop integration lands: no chooser, no opener, no autostart.
namespace bf {

std::vector<std::filesystem::path> choose_files() { return {}; }
bool open_with_default_app(const std::filesystem::path&) { return false; }
bool launch_at_login_enabled() { return false; }
void set_launch_at_login(bool) {}
int window_x_for(std::optional<VideoMode>) { return 924; }
void set_x11_panel_state(void*, unsigned long) {}

}  // namespace bf
