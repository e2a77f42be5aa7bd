#include "ui/panel.h"

#include <algorithm>
#include <cmath>

#include "ui/device_trust.h"
#include "ui/panel_fonts.h"
#include "ui/panel_sections.h"
#include "ui/panel_style.h"
#include "ui/ui_texts.h"

namespace bf {
namespace {

constexpr auto FRAME_INTERVAL = std::chrono::milliseconds(500);
constexpr auto COPIED_SHOWN_FOR = std::chrono::milliseconds(1500);

void take_tray_action(PanelState& panel) {
  switch (static_cast<TrayAction>(panel.tray.exchange(0))) {
    case TrayAction::TogglePanel:
      panel.panel_visible = !panel.panel_visible;
      panel.window.set_visible(panel.panel_visible);
      break;
    case TrayAction::Quit:
      panel.quit_requested = true;
      break;
    case TrayAction::None:
      break;
  }
}

void expire_copied_text(PanelState& panel, PanelClock::time_point now) {
  if (!panel.copied_text || !panel.copied_at) return;
  if (now - *panel.copied_at < COPIED_SHOWN_FOR) return;
  panel.engine.send_command(DismissText{*panel.copied_text});
  panel.copied_text.reset();
  panel.copied_at.reset();
}

// Names and texts come from peers: their characters join the font atlas before the next
// frame instead of drawing as "?".
void request_glyphs(PanelState& panel, const EngineSnapshot& frame) {
  PanelFonts& fonts = panel.fonts;
  fonts.request_glyphs(frame.device_name);
  for (const Peer& peer : frame.peers) fonts.request_glyphs(peer.display_name);
  for (const OfferView& offer : frame.offers) fonts.request_glyphs(offer.name);
  for (const ReceivedText& text : frame.received_texts) {
    fonts.request_glyphs(text.peer_name);
    fonts.request_glyphs(text.text);
  }
  for (const TransferRecord& record : frame.transfers) {
    fonts.request_glyphs(record.name);
    fonts.request_glyphs(record.error_message);
  }
  if (frame.status_text) fonts.request_glyphs(*frame.status_text);
  fonts.request_glyphs(panel.compose_text);
  if (panel.settings_open) fonts.request_glyphs(received_folder_text());
  for (const KnownDevice& device : frame.verified_devices) fonts.request_glyphs(device.name);
  if (fonts.rebuild_pending()) panel.window.request_frame_within(std::chrono::milliseconds(0));
}

float footer_height(const PanelState& panel) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float separator = 1.0f + style.ItemSpacing.y;
  float height = separator + BOTTOM_BAR_HEIGHT;
  if (panel.compose_open) height += ImGui::GetFrameHeight() + style.ItemSpacing.y + separator;
  return height;
}

// The scrolling area shrinks to its content when that is shorter than the space left;
// the content's height is known from the previous frame. A status band above it (`band`
// high) takes its room from the area, so the controls below stay where they were: a band
// that comes and goes never moves a button under the mouse.
void draw_list_area(PanelState& panel, const EngineSnapshot& frame, PanelClock::time_point now,
                    float band) {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID content_key = ImGui::GetID("##list-content-height");
  const float available = std::max(1.0f, ImGui::GetContentRegionAvail().y - footer_height(panel));
  const float last_content = storage->GetFloat(content_key, available);
  const float height = std::max(1.0f, std::min(available + band, last_content) - band);

  float content = 0.0f;
  ImGui::BeginChild("##list", ImVec2(0.0f, height), false, ImGuiWindowFlags_None);
  ImGui::Indent(SIDE_MARGIN);
  // Rows keep clear of the vertical scroll bar: 14 points on either side.
  ImGui::PushTextWrapPos(ImGui::GetWindowContentRegionMax().x - SIDE_MARGIN);
  draw_nearby_devices(panel, frame);
  draw_offers_section(panel, frame);
  draw_texts_section(panel, frame, now);
  draw_history_section(panel, frame);
  ImGui::PopTextWrapPos();
  ImGui::Unindent(SIDE_MARGIN);
  content = ImGui::GetCursorPosY();
  ImGui::EndChild();

  storage->SetFloat(content_key, content);
  // A changed layout settles at once rather than at the next timed frame.
  if (std::abs(content - last_content) > 0.5f) {
    panel.window.request_frame_within(std::chrono::milliseconds(0));
  }
}

void draw_panel(PanelState& panel, const EngineSnapshot& frame, PanelClock::time_point now) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 14.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, colors::PANEL_FILL);
  ImGui::PushStyleColor(ImGuiCol_Border, colors::PANEL_BORDER);
  ImGui::Begin("##panel", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(3);

  draw_header_row(panel, frame);
  ImGui::Separator();
  // The engine's own texts are cleared in the engine; the hint belongs to no one there, so
  // closing it only hides it until discovery next finds nobody.
  if (!frame.nobody_found) panel.hint_dismissed = false;
  const float band_top = ImGui::GetCursorPosY();
  if (frame.status_text) {
    if (draw_status_line(panel, *frame.status_text)) panel.engine.send_command(ClearStatus{});
  } else if (frame.nobody_found && !panel.hint_dismissed) {
    if (draw_status_line(panel, tr(texts::NOBODY_FOUND_HINT))) panel.hint_dismissed = true;
  }
  draw_list_area(panel, frame, now, ImGui::GetCursorPosY() - band_top);
  ImGui::Separator();
  if (panel.compose_open) {
    draw_send_text_row(panel, frame);
    ImGui::Separator();
  }
  draw_bottom_bar(panel, frame);
  ImGui::End();
}

}  // namespace

void apply_panel_theme() {
  ImGui::StyleColorsLight();
  // The light theme draws text boxes, drop-downs and check boxes white on white: they get a
  // light-grey field and a 1-px border, and visibly darker fields under the mouse and while
  // pressed. Text and icon colours stay the panel's own.
  ImGuiStyle& style = ImGui::GetStyle();
  style.FrameBorderSize = 1.0f;
  const auto colour = [](ImU32 c) { return ImGui::ColorConvertU32ToFloat4(c); };
  style.Colors[ImGuiCol_FrameBg] = colour(colors::FIELD_FILL);
  style.Colors[ImGuiCol_FrameBgHovered] = colour(colors::FIELD_HOVER);
  style.Colors[ImGuiCol_FrameBgActive] = colour(colors::FIELD_ACTIVE);
  style.Colors[ImGuiCol_Border] = colour(colors::FIELD_BORDER);
  style.Colors[ImGuiCol_PlotHistogram] = colour(colors::ACCENT_GREEN);
}

void update(PanelState& panel, PanelClock::time_point now) {
  panel.window.request_frame_within(FRAME_INTERVAL);
  take_tray_action(panel);
  expire_copied_text(panel, now);
  const EngineSnapshot frame = panel.engine.copy_snapshot();
  request_glyphs(panel, frame);
  draw_panel(panel, frame, now);
  if (panel.settings_open) draw_settings_window(panel, frame);
  draw_verify_dialog(panel, frame);
  if (panel.quit_requested) panel.window.close();
}

void on_exit(PanelState& panel) {
  panel.engine.send_command(Shutdown{});
  panel.engine.stop_networking();
}

}  // namespace bf
