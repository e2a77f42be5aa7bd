#include <windows.h>

#include "platform/desktop.h"

namespace bf {

void set_win32_panel_state(void* handle) {
  auto* window = static_cast<HWND>(handle);
  if (window == nullptr) return;
  // A tool window gets no taskbar button, unless WS_EX_APPWINDOW asks for one again.
  LONG_PTR style = GetWindowLongPtrW(window, GWL_EXSTYLE);
  style = (style | WS_EX_TOOLWINDOW) & ~static_cast<LONG_PTR>(WS_EX_APPWINDOW);
  SetWindowLongPtrW(window, GWL_EXSTYLE, style);
  // The taskbar reads the style when the window is shown; the frame change makes a window
  // that was already shown take it too.
  SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

}  // namespace bf
