#include "platform/environment.h"

#include <windows.h>

#include "platform/windows_support.h"

namespace bf {

std::optional<std::string> env_text(const char* name) {
  // The wide environment holds every character (the narrow one only the ANSI code page's),
  // and this call, unlike the C runtime's, tells an empty value from a missing one.
  std::wstring wide_name = windows::widen(name);
  std::wstring value(64, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                             static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return windows::narrow_exact(value);
    }
    value.resize(length);  // the size needed, terminator included; it may change meanwhile
  }
  return std::nullopt;
}

std::optional<std::string> host_name() {
  DWORD length = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &length);
  if (length == 0) return std::nullopt;
  std::wstring buffer(length, L'\0');
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buffer.data(), &length)) {
    return std::nullopt;
  }
  buffer.resize(length);
  return windows::narrow_exact(buffer);
}

std::string_view fallback_device_name() {
  return "Windows PC";
}

}  // namespace bf
