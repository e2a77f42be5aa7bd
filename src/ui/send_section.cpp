/*
 * Draws the bottom bar and the row for composing a text, and turns their clicks into engine
 * commands. The bar's text button toggles compose_open, and sending a text closes it again. The
 * recipient is worked out afresh from each frame's peers through text_target(), so a stored choice
 * can go stale without harm. Files are picked in a blocking chooser and sent from the bar itself.
 */
#include "ui/panel_sections.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include "manager/state/text_rules.h"
#include "platform/desktop.h"
#include "ui/fit_text.h"
#include "ui/item_probe.h"
#include "ui/panel_style.h"
#include "ui/ui_texts.h"

namespace bf {
namespace {

// Keeps the snapshot's order, which decides who is first when text_target() falls back.
std::vector<Peer> connected_peers(const std::vector<Peer>& peers) {
  std::vector<Peer> connected;
  for (const Peer& peer : peers) {
    if (peer.status == PeerStatus::Connected) connected.push_back(peer);
  }
  return connected;
}

void draw_target_menu(PanelState& panel, const std::vector<Peer>& connected, const Peer& target,
                      float width) {
  ImGui::SetNextItemWidth(width);
  // The face carries its own "▾", so the toolkit's arrow is left out: one arrow, not two.
  const std::string arrow = " ▾";
  // What is left for the name: with a width of 120, padding of 4 and an arrow 14 wide, 120 - 8 -
  // 14 = 98.
  const float room =
      width - 2.0f * ImGui::GetStyle().FramePadding.x - ImGui::CalcTextSize(arrow.c_str()).x;
  const FittedText name = fit_text(*ImGui::GetFont(), target.display_name, room);
  const std::string face = name.text + arrow;
  const bool open = ImGui::BeginCombo("##text-target", face.c_str(), ImGuiComboFlags_NoArrowButton);
  probe_last_item("##text-target");
  if (name.cut) tooltip_on_hover(target.display_name);
  // EndCombo() may be called only when BeginCombo() returned true.
  if (!open) return;
  for (const Peer& peer : connected) {
    // An empty selection equals no id, so until the user picks a device the face names the
    // fallback target while no line is highlighted.
    const bool selected = panel.selected_peer == peer.id;
    // The peer id after "##" keeps two devices with the same display name apart.
    const std::string line = peer.display_name + "##target-" + peer.id;
    if (ImGui::Selectable(line.c_str(), selected)) panel.selected_peer = peer.id;
    probe_last_item(line);
  }
  ImGui::EndCombo();
}

}  // namespace

std::optional<Peer> text_target(const std::vector<Peer>& peers,
                                const std::optional<std::string>& selected_peer) {
  const std::vector<Peer> connected = connected_peers(peers);
  if (connected.empty()) return std::nullopt;
  for (const Peer& peer : connected) {
    // With A and C connected and B selected but offline, nothing matches and A is returned. The
    // selection itself is left alone, so B becomes the target again once it reconnects.
    if (peer.id == selected_peer) return peer;
  }
  return connected.front();
}

void draw_bottom_bar(PanelState& panel, const EngineSnapshot& frame) {
  // Kept because the buttons move the cursor; both the right end and the final cursor position are
  // measured from it.
  const float top = ImGui::GetCursorPosY();
  const float button_height = ImGui::GetFrameHeight();
  ImGui::SetCursorPos(ImVec2(SIDE_MARGIN, centred(top, BOTTOM_BAR_HEIGHT, button_height)));
  // Both buttons are inert while no device is connected.
  ImGui::BeginDisabled(!frame.any_connected);
  if (panel_button(panel, tr(texts::CHOOSE_FILES) + "##choose-files")) {
    // The chooser blocks this thread (and so the panel) until the user closes it.
    std::optional<std::vector<std::filesystem::path>> paths = choose_files();
    // No value means no chooser could be used, while an empty list means nothing was picked and
    // needs no message.
    if (!paths) {
      // Without any chooser the button would seem dead: say what to install.
      panel.engine.set_status_text(tr(texts::NO_FILE_CHOOSER));
    } else if (!paths->empty()) {
      panel.engine.send_command(SendFiles{std::nullopt, std::move(*paths)});
    }
  }
  ImGui::SameLine(0.0f, ImGui::GetStyle().ItemSpacing.x + 4.0f);
  if (panel_button(panel, tr(texts::SEND_TEXT) + "##toggle-compose")) {
    panel.compose_open = !panel.compose_open;
  }
  ImGui::EndDisabled();
  // Drawn after EndDisabled(), so the gear and Quit work even with no device connected.
  draw_bottom_bar_end(panel, top, BOTTOM_BAR_HEIGHT);
  ImGui::SetCursorPos(ImVec2(0.0f, top + BOTTOM_BAR_HEIGHT));
  // Moving the cursor alone does not extend the window's content; an item has to follow, even an
  // empty one.
  ImGui::Dummy(ImVec2(0.0f, 0.0f));
}

void draw_send_text_row(PanelState& panel, const EngineSnapshot& frame) {
  const std::vector<Peer> connected = connected_peers(frame.peers);
  const std::optional<Peer> target = text_target(frame.peers, panel.selected_peer);
  const ImGuiStyle& style = ImGui::GetStyle();

  ImGui::SetCursorPosX(SIDE_MARGIN);
  ImGui::SetNextItemWidth(160.0f);
  // Enter does not send: only the button does.
  ImGui::InputTextWithHint("##compose", tr(texts::ENTER_TEXT).c_str(), &panel.compose_text);
  probe_last_item("##compose");

  const std::string send = tr(texts::SEND_TEXT);
  // With a single connected device there is nothing to choose, and text_target() already returns
  // it.
  if (connected.size() > 1 && target) {
    ImGui::SameLine();
    const float send_width = button_width(panel, send);
    // The menu fills the gap before the button: in a window 360 wide with the cursor at 182,
    // spacing 8, button 70 and margin 14, it gets 360 - 182 - 8 - 70 - 14 = 86. The floor of 40
    // below keeps the width usable when little or nothing is left.
    const float menu_width = ImGui::GetWindowWidth() - ImGui::GetCursorPosX() -
                             style.ItemSpacing.x - send_width - SIDE_MARGIN;
    draw_target_menu(panel, connected, *target, std::max(menu_width, 40.0f));
  }
  ImGui::SameLine();
  if (panel_button(panel, send + "##send-text")) {
    const std::string_view text = trim_white_space(panel.compose_text);
    // A blank text or a missing target makes the click do nothing, and the draft and the row stay
    // as they are.
    if (!text.empty() && target) {
      // `text` is only a view, so it is copied into the command before compose_text is cleared.
      panel.engine.send_command(SendText{std::string(text), target->id});
      panel.compose_text.clear();
      panel.compose_open = false;
    }
  }
}

}  // namespace bf
