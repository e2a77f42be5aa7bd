#include "platform/autostart.h"

#include <string_view>

#include "launcher_entry.h"

#include "platform/desktop.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace bf {
namespace {

std::filesystem::path config_home() {
  // The XDG base directory rules: unset, empty or relative means the default.
  if (auto xdg = env_text("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
    return *xdg;
  return home_folder() / ".config";
}

// Desktop Entry quoting: an argument in double quotes with ", `, $ and \ escaped by a
// backslash, "%" doubled (it starts field codes); then the escapes of a string value, which
// double every backslash again.
std::string exec_value(const std::string& executable) {
  std::string quoted = "\"";
  for (char c : executable) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value.push_back(c);
    }
  }
  return value;
}

}  // namespace

std::filesystem::path autostart_entry_path() {
  return config_home() / "autostart" / "brackenfly.desktop";
}

std::string autostart_entry_text(const std::filesystem::path& executable) {
  // The application menu's launcher, running this very file: the session starts the program
  // as the menu does (same name, icon and window class), wherever it is installed.
  std::string text;
  std::string_view entry = BF_LAUNCHER_ENTRY;
  while (!entry.empty()) {
    const auto end = entry.find('\n');
    const std::string_view line = entry.substr(0, end);
    text += line.starts_with("Exec=") ? "Exec=" + exec_value(executable.string()) : line;
    text += '\n';
    if (end == std::string_view::npos) break;
    entry.remove_prefix(end + 1);
  }
  return text;
}

bool launch_at_login_enabled() {
  // No cache: another tool may add or remove the entry at any time.
  std::error_code ec;
  return std::filesystem::exists(autostart_entry_path(), ec);
}

void set_launch_at_login(bool on) {
  const auto entry = autostart_entry_path();
  if (!on) {
    std::error_code ec;
    std::filesystem::remove(entry, ec);
    return;
  }
  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || executable.empty()) return;
  std::filesystem::create_directories(entry.parent_path(), ec);
  // Replaced by rename: the login session never reads half an entry.
  [[maybe_unused]] auto written =
      replace_file(entry, autostart_entry_text(executable), Durability::Synced);
}

}  // namespace bf
