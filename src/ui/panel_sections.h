#pragma once
// The panel's sections, each drawn from the frame copy and the panel state, in the order
// the panel lays them out. GUI thread only.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "manager/state/engine_state.h"
#include "ui/panel_state.h"

namespace bf {

// Header and device list.
inline constexpr float HEADER_HEIGHT = 52.0f;
void draw_header_row(PanelState& panel, const EngineSnapshot& frame);
// True when its ✕ was pressed; the caller decides what closing it means.
bool draw_status_line(PanelState& panel, const std::string& status_text);
void draw_nearby_devices(PanelState& panel, const EngineSnapshot& frame);
std::string connected_count_text(const std::vector<Peer>& peers);

// Offers, received texts and history, inside the scrolling area.
void draw_offers_section(PanelState& panel, const EngineSnapshot& frame);
void draw_texts_section(PanelState& panel, const EngineSnapshot& frame, PanelClock::time_point now);
void draw_history_section(PanelState& panel, const EngineSnapshot& frame);
std::string size_text(std::uint64_t bytes);
std::string state_word_shown(std::string_view state);
std::string_view direction_arrow(std::string_view direction);
// Opens a history record's file; its failures go to the status line.
void open_record_location(PanelState& panel, const std::optional<std::string>& location_path);

// Bottom bar, send-text row and settings.
inline constexpr float BOTTOM_BAR_HEIGHT = 40.0f;
void draw_bottom_bar(PanelState& panel, const EngineSnapshot& frame);
void draw_send_text_row(PanelState& panel, const EngineSnapshot& frame);
// The device a text goes to: the selected one while it is connected, else the first
// connected one.
std::optional<Peer> text_target(const std::vector<Peer>& peers,
                                const std::optional<std::string>& selected_peer);
// The right end of the bottom bar (gear and Quit), items centred in the given row.
void draw_bottom_bar_end(PanelState& panel, float row_top, float row_height);
void draw_settings_window(PanelState& panel, const EngineSnapshot& frame);
// HOME, else USERPROFILE (set and valid UTF-8), else "."; then Downloads/Brackenfly.
std::string received_folder_text();

}  // namespace bf
