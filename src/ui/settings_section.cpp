#include "ui/panel_sections.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cfloat>
#include <string>

#include "manager/state/startup.h"
#include "platform/desktop.h"
#include "ui/item_probe.h"
#include "ui/panel_style.h"
#include "ui/ui_texts.h"

namespace bf {
namespace {

constexpr TextStyle GEAR_FACE{17.0f, colors::SECONDARY_TEXT};
constexpr TextStyle SETTING_NAME{12.0f, colors::SECONDARY_TEXT};
constexpr TextStyle SETTING_VALUE{12.0f, colors::PRIMARY_TEXT};
constexpr TextStyle LAUNCH_LABEL{12.0f, colors::PRIMARY_TEXT};

void draw_launch_at_login_row(PanelState& panel) {
  label(panel, tr(texts::LAUNCH_AT_LOGIN), LAUNCH_LABEL);
  ImGui::SameLine();
  // Read afresh on every frame: the entry itself is the only truth, whoever changed it.
  bool on = launch_at_login_enabled();
  if (ImGui::Checkbox("##launch-at-login", &on)) set_launch_at_login(on);
  probe_last_item("##launch-at-login");
}

// For networks that block discovery: what the other side can type, and a box to type the
// other side's address into.
void draw_address_rows(PanelState& panel) {
  label(panel, tr(texts::OWN_ADDRESSES), SETTING_NAME);
  const std::string port = std::to_string(panel.engine.listening_port());
  std::string shown;
  for (const auto& address : panel.engine.own_addresses()) {
    shown += (shown.empty() ? "" : "  ") + address + ":" + port;
  }
  label(panel, shown.empty() ? "-" : shown, SETTING_VALUE, true);
  space(10.0f);
  label(panel, tr(texts::CONNECT_TO_ADDRESS), SETTING_NAME);
  const std::string connect = tr(texts::CONNECT);
  ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - button_width(panel, connect) -
                          ImGui::GetStyle().ItemSpacing.x);
  const bool entered = ImGui::InputTextWithHint(
      "##connect-address", "HOST:PORT", &panel.address_text, ImGuiInputTextFlags_EnterReturnsTrue);
  probe_last_item("##connect-address");
  ImGui::SameLine();
  const bool pressed = panel_button(panel, connect + "##connect-address-go");
  if (!entered && !pressed) return;
  if (panel.engine.connect_to_address(panel.address_text)) {
    panel.address_text.clear();
  } else {
    panel.engine.set_status_text(std::string(texts::BAD_ADDRESS));
  }
}

// Refusing connections in the clear, and which verified devices send without asking.
void draw_trust_rows(PanelState& panel, const EngineSnapshot& frame) {
  label(panel, tr(texts::ONLY_ENCRYPTED), LAUNCH_LABEL);
  ImGui::SameLine();
  bool only_encrypted = frame.only_encrypted;
  if (ImGui::Checkbox("##only-encrypted", &only_encrypted)) {
    panel.engine.send_command(SetOnlyEncrypted{only_encrypted});
  }
  probe_last_item("##only-encrypted");
  space(6.0f);
  label(panel, tr(texts::VERIFIED_DEVICES), SETTING_NAME);
  if (frame.verified_devices.empty()) label(panel, tr(texts::NO_VERIFIED_DEVICES), SETTING_VALUE);
  const std::string accept = tr(texts::AUTO_ACCEPT);
  for (const KnownDevice& device : frame.verified_devices) {
    // The check box keeps the row's right end; the name gets what is left.
    const std::string box = accept + "##auto-accept-" + device.peer_id;
    const float box_width = ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x +
                            ImGui::CalcTextSize(accept.c_str()).x;
    const float name_width =
        ImGui::GetContentRegionAvail().x - box_width - ImGui::GetStyle().ItemSpacing.x;
    const float top = ImGui::GetCursorPosY();
    ImGui::SetCursorPosY(centred(top, ImGui::GetFrameHeight(), SETTING_VALUE.size));
    fitted_label(panel, device.name.empty() ? device.peer_id : device.name, SETTING_VALUE,
                 std::max(name_width, 24.0f), "name##verified-" + device.peer_id);
    ImGui::SameLine();
    ImGui::SetCursorPos(ImVec2(ImGui::GetContentRegionMax().x - box_width, top));
    bool auto_accept = device.auto_accept;
    if (ImGui::Checkbox(box.c_str(), &auto_accept)) {
      panel.engine.send_command(TrustDevice{device.peer_id, auto_accept});
    }
    probe_last_item(box);
  }
}

constexpr float SETTINGS_MARGIN = 8.0f;

// Just below the header row and its separator.
float settings_top() {
  return HEADER_HEIGHT + ImGui::GetStyle().ItemSpacing.y + SETTINGS_MARGIN;
}

// Moves the current window back inside [min, max] when dragging took it out.
void keep_window_inside(ImVec2 min, ImVec2 max) {
  const ImVec2 pos = ImGui::GetWindowPos();
  const ImVec2 size = ImGui::GetWindowSize();
  const ImVec2 inside(std::clamp(pos.x, min.x, std::max(min.x, max.x - size.x)),
                      std::clamp(pos.y, min.y, std::max(min.y, max.y - size.y)));
  if (inside.x != pos.x || inside.y != pos.y) ImGui::SetWindowPos(inside);
}

}  // namespace

std::string received_folder_text() {
  // Computed afresh like start-up does, rather than remembered from it.
  return app_paths(home_folder()).received_dir.string();
}

void draw_bottom_bar_end(PanelState& panel, float row_top, float row_height) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const std::string quit = tr(texts::QUIT);
  const float quit_x = ImGui::GetWindowWidth() - SIDE_MARGIN - button_width(panel, quit);
  // The gear is as tall as the bar's text buttons, and square.
  const float button_height = ImGui::GetFrameHeight();
  const float gear_x = quit_x - 10.0f - style.ItemSpacing.x - button_height;

  ImGui::SetCursorPos(ImVec2(gear_x, centred(row_top, row_height, button_height)));
  if (icon_button(panel, "⚙##settings", ImVec2(button_height, button_height), GEAR_FACE)) {
    panel.settings_open = true;
  }
  ImGui::SetCursorPos(ImVec2(quit_x, centred(row_top, row_height, button_height)));
  if (panel_button(panel, quit + "##quit")) panel.quit_requested = true;
}

void draw_settings_window(PanelState& panel, const EngineSnapshot& frame) {
  // It floats inside the panel's own window, which is all the screen it has: below the
  // header (so its own × is far from the panel's ✕, whose click would hide everything) and
  // never moved or grown past the panel's edges.
  const ImVec2 area_min(SETTINGS_MARGIN, settings_top());
  const ImVec2 area_max(ImGui::GetMainViewport()->Size.x - SETTINGS_MARGIN,
                        ImGui::GetMainViewport()->Size.y - SETTINGS_MARGIN);
  const ImVec2 area(area_max.x - area_min.x, area_max.y - area_min.y);
  ImGui::SetNextWindowPos(area_min, ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSize(area, ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSizeConstraints(ImVec2(96.0f, 32.0f), area);
  // The visible title follows the language; the window's identity does not.
  const std::string title = tr(texts::SETTINGS_TITLE) + "###settings";
  const bool shown = ImGui::Begin(title.c_str(), &panel.settings_open,
                                  ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings);
  keep_window_inside(area_min, area_max);
  probe_current_window("###settings");
  if (shown) {
    ImGui::PushTextWrapPos(0.0f);
    label(panel, tr(texts::DEVICE_NAME), SETTING_NAME);
    label(panel, frame.device_name, SETTING_VALUE, true);
    space(10.0f);
    label(panel, tr(texts::RECEIVED_FOLDER), SETTING_NAME);
    label(panel, received_folder_text(), SETTING_VALUE, true);
    space(10.0f);
    draw_address_rows(panel);
    space(10.0f);
    draw_launch_at_login_row(panel);
    space(10.0f);
    draw_trust_rows(panel, frame);
    space(10.0f);
    if (panel_button(panel, tr(texts::OK) + "##settings-ok")) panel.settings_open = false;
    ImGui::PopTextWrapPos();
  }
  ImGui::End();
}

}  // namespace bf
