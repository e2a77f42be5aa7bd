#include "platform/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/desktop.h"

namespace bf {
namespace {

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const std::uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// A variable that is set and valid UTF-8; an empty value counts.
std::optional<std::string> usable_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The program's home rule: HOME, else USERPROFILE, else the working folder.
std::filesystem::path home_folder() {
  if (auto home = usable_variable("HOME")) return *home;
  if (auto profile = usable_variable("USERPROFILE")) return *profile;
  return ".";
}

std::filesystem::path config_home() {
  // The XDG base directory rules: unset, empty or relative means the default.
  if (auto xdg = usable_variable("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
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

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Temp file beside the target, then rename: the login session never sees half an entry.
void write_atomically(const std::filesystem::path& target, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  std::string temp = (target.parent_path() / ".brackenfly.desktop.XXXXXX").string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return;
  bool ok = write_all(fd, text) && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) ::unlink(temp.c_str());
}

}  // namespace

std::filesystem::path autostart_entry_path() {
  return config_home() / "autostart" / "brackenfly.desktop";
}

std::string autostart_entry_text(const std::filesystem::path& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Brackenfly\n"
         "Exec=" +
         exec_value(executable.string()) + "\n";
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
  write_atomically(entry, autostart_entry_text(executable));
}

}  // namespace bf
