/*
 * Adds the skip-taskbar and above states to a window's _NET_WM_STATE by reading the present list,
 * merging in what it lacks and writing the whole list back.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <vector>

#include "platform/desktop.h"

namespace bf {

void set_x11_panel_state(void* display_handle, unsigned long window) {
  auto* display = static_cast<Display*>(display_handle);
  if (!display || window == 0) return;
  const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
  const Atom wanted[] = {XInternAtom(display, "_NET_WM_STATE_SKIP_TASKBAR", False),
                         XInternAtom(display, "_NET_WM_STATE_ABOVE", False)};

  // Keep the states the toolkit has already set (GLFW writes ABOVE for floating windows).
  std::vector<Atom> atoms;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long bytes_after = 0;
  unsigned char* data = nullptr;
  // A window without the property gives type None, so atoms stays empty.
  if (XGetWindowProperty(display, window, state, 0, 1024, False, XA_ATOM, &type, &format, &count,
                         &bytes_after, &data) == Success &&
      data) {
    // For format 32 Xlib returns an array of C longs, 8 bytes each on 64-bit Linux, which is why
    // the data can be read as Atom.
    if (type == XA_ATOM && format == 32) {
      const auto* existing = reinterpret_cast<const Atom*>(data);
      atoms.assign(existing, existing + count);
    }
    XFree(data);
  }
  for (Atom a : wanted) {
    if (std::find(atoms.begin(), atoms.end(), a) == atoms.end()) atoms.push_back(a);
  }
  // Window managers read _NET_WM_STATE once, when the window is first mapped.
  XChangeProperty(display, window, state, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(atoms.data()),
                  static_cast<int>(atoms.size()));
  // Xlib queues requests; the flush sends the change now.
  XFlush(display);
}

}  // namespace bf
