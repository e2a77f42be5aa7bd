#pragma once
// The panel's own state: everything that survives from one frame to the next besides the
// toolkit's memory of scroll offsets and window positions. Owned by the GUI thread.
#include <chrono>
#include <optional>
#include <string>

#include "ui/panel_services.h"
#include "ui/tray_action.h"

namespace bf {

class PanelFonts;

using PanelClock = std::chrono::steady_clock;

struct PanelState {
  PanelState(PanelEngine& engine, PanelWindow& window, PanelFonts& fonts, TrayActionCell& tray)
      : engine(engine), window(window), fonts(fonts), tray(tray) {}

  std::string compose_text;                  // the send-text box
  std::string address_text;                  // the settings window's connect-to-address box
  std::optional<std::string> selected_peer;  // PeerId picked in the target menu
  std::optional<std::string> copied_text;    // message id of the text copied last
  std::optional<PanelClock::time_point> copied_at;
  std::optional<std::string> verifying_peer;  // PeerId whose code the verify dialog shows

  PanelEngine& engine;
  PanelWindow& window;
  PanelFonts& fonts;
  TrayActionCell& tray;  // stored by the tray thread

  bool settings_open = false;
  bool compose_open = false;
  bool quit_requested = false;  // never reset: the window closes at the end of the frame
  bool panel_visible = true;
  bool hint_dismissed = false;  // the no-device hint closed with ✕, until it is raised anew
};

}  // namespace bf
