#pragma once
// What the panel shows of a device's identity and what it lets the user do with it: the
// padlock and check mark of a device row, its tooltip and menu, and the dialog in which
// the user compares the verification code. GUI thread only.
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "manager/state/engine_state.h"
#include "ui/panel_state.h"
#include "ui/ui_texts.h"

namespace bf {

// Room a row keeps for its padlock, drawn or not, so that names stay in one column.
inline constexpr float PADLOCK_WIDTH = 9.0f;

// A padlock `height` high at `at` (its top-left corner), shut or open.
void draw_padlock(ImVec2 at, float height, bool shut, ImU32 color);

// What a row's state word says instead of the connection state, when the identity has news.
struct IdentityWord {
  TextPair word;
  ImU32 color;
};
std::optional<IdentityWord> identity_word(const PeerTrust& trust);

// "123456" as "123 456"; anything else as it is.
std::string code_text(std::string_view code);

// The lines the device's tooltip shows: encrypted or not, the code, the fingerprint.
std::string identity_tooltip(const PeerTrust& trust);

// Which actions the device's menu offers.
bool can_verify(const PeerTrust& trust);
bool can_forget(const PeerTrust& trust);

// The tooltip and the right-click menu of the device row drawn in [row_min, row_max]
// (screen coordinates, in the current window).
void draw_device_row_extras(PanelState& panel, const Peer& peer, ImVec2 row_min, ImVec2 row_max);

// The modal dialog for `panel.verifying_peer`; drawn on every frame at the top level, it opens
// and closes itself as that member says.
void draw_verify_dialog(PanelState& panel, const EngineSnapshot& frame);

}  // namespace bf
