// Before windows.h, whose DELETE macro would replace the name of a panel text.
#include "ui/ui_texts.h"

// windows.h first of the system headers: the others rely on its definitions.
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <string>
#include <system_error>

#include "shell/tray.h"
#include "shell/tray_icon.h"

namespace bf {
namespace {

constexpr const wchar_t* WINDOW_CLASS = L"BrackenflyTray";
// The notification area reports clicks on the icon with this message.
constexpr UINT ICON_MESSAGE = WM_APP + 1;
constexpr UINT ICON_ID = 1;
constexpr UINT TOGGLE_ENTRY = 1;
constexpr UINT QUIT_ENTRY = 2;

std::wstring utf16(const std::string& text) {
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(length, 0)), L'\0');
  if (length > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        length);
  }
  return wide;
}

// What the window procedure needs; lives on the tray thread's stack.
struct TrayWindow {
  TrayActionCell* cell = nullptr;
  HMENU menu = nullptr;
};

void show_menu(HWND window, const TrayWindow& tray) {
  POINT at{};
  GetCursorPos(&at);
  // Without the foreground the menu would not close on a click elsewhere.
  SetForegroundWindow(window);
  const UINT entry = static_cast<UINT>(TrackPopupMenu(
      tray.menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr));
  PostMessageW(window, WM_NULL, 0, 0);
  if (entry == TOGGLE_ENTRY) {
    tray.cell->store(static_cast<std::uint8_t>(TrayAction::TogglePanel));
  } else if (entry == QUIT_ENTRY) {
    tray.cell->store(static_cast<std::uint8_t>(TrayAction::Quit));
  }
}

void remove_icon(HWND window) {
  NOTIFYICONDATAW icon{};
  icon.cbSize = sizeof icon;
  icon.hWnd = window;
  icon.uID = ICON_ID;
  Shell_NotifyIconW(NIM_DELETE, &icon);
}

LRESULT CALLBACK tray_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  const auto* tray = reinterpret_cast<const TrayWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case ICON_MESSAGE:
      if (tray != nullptr && (LOWORD(lparam) == WM_RBUTTONUP || LOWORD(lparam) == WM_CONTEXTMENU))
        show_menu(window, *tray);
      return 0;
    case WM_CLOSE:
      remove_icon(window);
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

HMENU make_menu() {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return nullptr;
  const std::wstring toggle = utf16(tr(texts::TRAY_TOGGLE));
  const std::wstring quit = utf16(tr(texts::TRAY_QUIT));
  if (!AppendMenuW(menu, MF_STRING, TOGGLE_ENTRY, toggle.c_str()) ||
      !AppendMenuW(menu, MF_SEPARATOR, 0, nullptr) ||
      !AppendMenuW(menu, MF_STRING, QUIT_ENTRY, quit.c_str())) {
    DestroyMenu(menu);
    return nullptr;
  }
  return menu;
}

// The system decodes the embedded PNG itself (icons may hold PNG images).
HICON make_icon() {
  const auto png = embedded_tray_icon_png();
  return CreateIconFromResourceEx(const_cast<PBYTE>(png.data()), static_cast<DWORD>(png.size()),
                                  TRUE, 0x00030000, GetSystemMetrics(SM_CXSMICON),
                                  GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR);
}

HWND make_message_window() {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = tray_window_procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = WINDOW_CLASS;
  if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return nullptr;
  return CreateWindowExW(0, WINDOW_CLASS, L"Brackenfly", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

bool add_icon(HWND window, HICON picture) {
  NOTIFYICONDATAW icon{};
  icon.cbSize = sizeof icon;
  icon.hWnd = window;
  icon.uID = ICON_ID;
  icon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  icon.uCallbackMessage = ICON_MESSAGE;
  icon.hIcon = picture;
  wcscpy_s(icon.szTip, L"Brackenfly");
  return Shell_NotifyIconW(NIM_ADD, &icon) != FALSE;
}

// The tray thread: the window, menu and icon belong to it. It reports the message window
// (0 when any step failed) and then runs its message loop until ~Tray closes that window.
void run_tray(TrayActionCell* cell, std::promise<std::uintptr_t> started) {
  TrayWindow tray{cell, make_menu()};
  HICON picture = make_icon();
  HWND window = tray.menu != nullptr && picture != nullptr ? make_message_window() : nullptr;
  if (window != nullptr) {
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&tray));
    if (!add_icon(window, picture)) {
      DestroyWindow(window);
      window = nullptr;
    }
  }
  started.set_value(reinterpret_cast<std::uintptr_t>(window));
  if (window != nullptr) {
    MSG message{};
    // Ends with the quit message that follows the window's destruction.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  if (picture != nullptr) DestroyIcon(picture);
  if (tray.menu != nullptr) DestroyMenu(tray.menu);
}

}  // namespace

std::unique_ptr<Tray> Tray::start(TrayActionCell& cell) {
  std::unique_ptr<Tray> tray(new Tray({}));
  std::promise<std::uintptr_t> started;
  std::future<std::uintptr_t> window = started.get_future();
  try {
    tray->thread_ = std::thread(run_tray, &cell, std::move(started));
  } catch (const std::system_error&) {
    std::abort();  // a thread that cannot start ends the process
  }
  tray->window_ = window.get();
  if (tray->window_ == 0) {
    tray->thread_.join();
    return nullptr;
  }
  return tray;
}

Tray::~Tray() {
  if (!thread_.joinable()) return;
  // Posted, so the icon is removed and the loop ends on the tray thread itself.
  PostMessageW(reinterpret_cast<HWND>(window_), WM_CLOSE, 0, 0);
  thread_.join();
}

}  // namespace bf
