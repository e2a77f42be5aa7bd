#include <windows.h>

#include <optional>
#include <string>

#include "platform/desktop.h"

namespace bf {
namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* VALUE_NAME = L"Brackenfly";

// The running executable's full path. The buffer grows until the path fits, up to the
// longest path the system has (32767 UTF-16 units).
std::optional<std::wstring> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  while (buffer.size() <= 32768) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::nullopt;
}

}  // namespace

bool launch_at_login_enabled() {
  // Whatever the value holds counts: another tool may have written it.
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return false;
  const LSTATUS found = RegQueryValueExW(key, VALUE_NAME, nullptr, nullptr, nullptr, nullptr);
  RegCloseKey(key);
  return found == ERROR_SUCCESS;
}

void set_launch_at_login(bool on) {
  if (!on) {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, VALUE_NAME);
    return;
  }
  const auto executable = executable_path();
  if (!executable) return;
  // Quoted: the login shell would otherwise cut a path with spaces into a program and its
  // arguments.
  const std::wstring data = L"\"" + *executable + L"\"";
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return;
  RegSetValueExW(key, VALUE_NAME, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                 static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

}  // namespace bf
