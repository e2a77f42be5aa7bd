#pragma once
// The application's one window: 340 x 470, undecorated, transparent, always on top, not in
// the taskbar, near the primary screen's top-right corner, with the panel drawn in it.
#include <string>

#include "platform/result.h"
#include "ui/panel_services.h"
#include "ui/tray_action.h"

namespace bf {

// Runs the window's event loop on the calling (main) thread until the window closes, then
// runs the panel's exit hook. An error (with the toolkit's text) when no window can be
// made, for example without a display; the exit hook has not run then.
Result<void, std::string> run_panel_window(PanelEngine& engine, TrayActionCell& tray);

// Starts the next frame at once instead of at the end of the current wait. Any thread may
// call it, also before the window exists or after it has gone (then it does nothing).
void wake_panel_window();

}  // namespace bf
