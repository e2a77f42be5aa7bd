// windows.h first: the other system headers rely on its definitions.
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include "platform/desktop.h"

namespace bf {

bool open_with_default_app(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path target = std::filesystem::absolute(path, ec);
  if (ec) target = path;
  // Shell handlers may be COM objects that expect an apartment on the calling thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // No verb: the file type's default action, as a double click in a file window does (a
  // folder opens in a file window).
  const HINSTANCE started =
      ShellExecuteW(nullptr, nullptr, target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  if (SUCCEEDED(com)) CoUninitialize();
  // Values up to 32 are error codes.
  return reinterpret_cast<INT_PTR>(started) > 32;
}

}  // namespace bf
