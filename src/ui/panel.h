#pragma once
// The panel's per-frame entry point and its exit hook. GUI thread only; the toolkit's
// frame (NewFrame ... Render) is the caller's.
#include "ui/panel_state.h"

namespace bf {

// Once per GUI context, before the first frame: the toolkit's light look, on which the
// panel's colours are chosen.
void apply_panel_theme();

// One frame: tray request, copy expiry, frame copy, the panel and the settings window,
// then the close request. `now` is the monotonic clock's reading for this frame.
void update(PanelState& panel, PanelClock::time_point now);

// When the window has closed: stop the command loop, then networking.
void on_exit(PanelState& panel);

}  // namespace bf
