#include "platform/ui_language.h"

#include <windows.h>

#include <vector>

#include "platform/windows_support.h"

namespace bf {

std::optional<std::string> system_ui_language() {
  // The answer is a list of names, each ended by a NUL, the list by a second one; the first
  // name is the user's first choice. The list may grow between the two calls: ask again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ULONG count = 0;
    ULONG length = 0;
    if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &length) ||
        length == 0) {
      return std::nullopt;
    }
    std::vector<wchar_t> names(length);
    if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, names.data(), &length)) {
      if (::GetLastError() == ERROR_INSUFFICIENT_BUFFER) continue;
      return std::nullopt;
    }
    names.push_back(L'\0');
    std::wstring first(names.data());
    if (first.empty()) return std::nullopt;
    return windows::narrow(first);
  }
  return std::nullopt;
}

}  // namespace bf
