#pragma once
// Helpers shared by the Windows forms of the platform services (the *_windows.cpp files).
// Windows build only; free of Windows headers like every header here.
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.h"

namespace bf::windows {

// UTF-8 to UTF-16 for the wide ("W") system calls; an invalid sequence becomes U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 from the system to UTF-8; a lone surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);
// As narrow, but nullopt when the text is not valid UTF-16.
std::optional<std::string> narrow_exact(std::wstring_view utf16);

// A Win32 or Winsock error code as an IoError: `code` is the matching errno value where
// there is one (ECONNREFUSED, ETIMEDOUT, EEXIST, ...), so callers test one set of values on
// every system; `text` is the system's own message for the original code.
IoError io_error_from_windows(unsigned long code);

// Starts Winsock once per process before the first socket call; a failure ends the process,
// as nothing networked can work without it.
void start_winsock();

}  // namespace bf::windows
