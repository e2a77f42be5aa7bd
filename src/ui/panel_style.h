#pragma once
// The panel's visual vocabulary (colours, text sizes, spaces) and the small drawing helpers
// every section uses. GUI thread only.
#include <string>
#include <string_view>

#include <imgui.h>

#include "ui/panel_state.h"

namespace bf {

namespace colors {
inline constexpr ImU32 PRIMARY_TEXT = IM_COL32(28, 28, 30, 255);
inline constexpr ImU32 SECONDARY_TEXT = IM_COL32(138, 138, 142, 255);
inline constexpr ImU32 ACCENT_GREEN = IM_COL32(52, 199, 89, 255);
inline constexpr ImU32 CONNECTING_AMBER = IM_COL32(240, 160, 32, 255);
inline constexpr ImU32 IDLE_GREY = IM_COL32(154, 154, 160, 255);
inline constexpr ImU32 FAINT_GREY = IM_COL32(176, 176, 181, 255);
inline constexpr ImU32 ALERT_RED = IM_COL32(208, 48, 48, 255);
inline constexpr ImU32 ALERT_BACKGROUND = IM_COL32(253, 236, 236, 255);
inline constexpr ImU32 PANEL_FILL = IM_COL32(255, 255, 255, 255);
inline constexpr ImU32 PANEL_BORDER = IM_COL32(0, 0, 0, 34);
// Controls on the white panel: a light-grey field with a 1-px border, so that text boxes,
// drop-downs, check boxes and progress tracks show before anything is in them.
inline constexpr ImU32 FIELD_FILL = IM_COL32(242, 242, 245, 255);
inline constexpr ImU32 FIELD_HOVER = IM_COL32(232, 232, 237, 255);
inline constexpr ImU32 FIELD_ACTIVE = IM_COL32(220, 220, 227, 255);
inline constexpr ImU32 FIELD_BORDER = IM_COL32(196, 196, 202, 255);
inline constexpr ImU32 PROGRESS_TRACK = IM_COL32(226, 226, 231, 255);
// The circle behind an icon button under the mouse, and while it is pressed.
inline constexpr ImU32 ICON_HOVER = IM_COL32(0, 0, 0, 18);
inline constexpr ImU32 ICON_ACTIVE = IM_COL32(0, 0, 0, 36);
}  // namespace colors

// Left and right margin of the panel's rows.
inline constexpr float SIDE_MARGIN = 14.0f;

struct TextStyle {
  float size;
  ImU32 color;
  bool bold = false;
};

namespace styles {
inline constexpr TextStyle SECTION_HEADING{12.0f, colors::SECONDARY_TEXT, true};
inline constexpr TextStyle EMPTY_NOTE{12.0f, colors::SECONDARY_TEXT};
}  // namespace styles

// A label in `style`. With `wrap` it wraps at the current text wrap position, or at the
// window's edge where none is set.
void label(const PanelState& panel, std::string_view text, const TextStyle& style,
           bool wrap = false);
// A one-line label cut to `width` points with "…" when longer; the whole text then shows in
// a tooltip while the mouse is on it. Reported to an attached probe as `probe_id`.
void fitted_label(const PanelState& panel, std::string_view text, const TextStyle& style,
                  float width, std::string_view probe_id);
// A tooltip for the last item while the mouse is on it (reported to an attached probe).
void tooltip_on_hover(std::string_view text);
ImVec2 label_size(const PanelState& panel, std::string_view text, const TextStyle& style);

// An empty gap of `points` in a top-down layout (the toolkit's item spacing still follows).
void space(float points);

// Buttons that report themselves to an attached ItemProbe. `face` styles the caption
// (font size and colour); without it the toolkit's default font and colours apply.
bool panel_button(const PanelState& panel, const std::string& label, ImVec2 size = {0, 0},
                  const TextStyle* face = nullptr);
bool small_panel_button(const std::string& label);
// A button that is only its icon (`face` gives size and colour): no fill at rest, a light
// circle under the mouse and while pressed. `label` carries the icon and the "##" id.
bool icon_button(const PanelState& panel, const std::string& label, ImVec2 size,
                 const TextStyle& face);
// Width of a default button with this caption.
float button_width(const PanelState& panel, std::string_view caption,
                   const TextStyle* face = nullptr);

// y offset that centres an item of `item_height` in a row of `row_height`.
inline float centred(float row_top, float row_height, float item_height) {
  return row_top + (row_height - item_height) * 0.5f;
}

}  // namespace bf
