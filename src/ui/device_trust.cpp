/*
 * Turns a peer's trust record into row words, tooltip lines, a right-click menu and a code
 * comparison dialog. The menu and the dialog meet only in `panel.verifying_peer`: choosing Verify
 * stores the peer's id there, and the dialog looks that id up again in each frame's snapshot.
 * `can_verify` gates both the menu entry and the open dialog, so the two cannot disagree.
 * Decisions leave as engine commands; no trust record is changed here.
 */
#include "ui/device_trust.h"

#include <algorithm>
#include <numbers>

#include "manager/state/device_identity.h"
#include "ui/item_probe.h"
#include "ui/panel_style.h"

namespace bf {
namespace {

// ImGui hashes a label from "###" on, so the translated title put before it leaves the popup's id
// unchanged.
constexpr const char* VERIFY_DIALOG = "###verify-device";
constexpr TextStyle PROMPT{12.0f, colors::PRIMARY_TEXT};
constexpr TextStyle CODE_DIGITS{18.0f, colors::PRIMARY_TEXT};
constexpr float TOOLTIP_WIDTH = 250.0f;

// The result points into `peers` and is null once the device has left the list.
const Peer* find_peer(const std::vector<Peer>& peers, const std::string& id) {
  for (const Peer& peer : peers) {
    if (peer.id == id) return &peer;
  }
  return nullptr;
}

bool menu_item(const std::string& label) {
  const bool chosen = ImGui::MenuItem(label.c_str());
  probe_last_item(label);
  return chosen;
}

// Hover is tested against the row's rectangle, since a row is not necessarily one ImGui item.
void draw_device_tooltip(const PeerTrust& trust, ImVec2 row_min, ImVec2 row_max) {
  if (!ImGui::IsWindowHovered() || !ImGui::IsMouseHoveringRect(row_min, row_max)) return;
  const std::string text = identity_tooltip(trust);
  // A name cut to fit has already put itself in this frame's tooltip: these lines follow it.
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + TOOLTIP_WIDTH);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
  probe_tooltip(text);
}

// The peer id in the popup's name gives each device its own menu. `BeginPopup` runs on every
// frame, not just on the click, because an open menu has to be submitted again each time.
void draw_device_menu(PanelState& panel, const Peer& peer, ImVec2 row_min, ImVec2 row_max) {
  const bool verify = can_verify(peer.trust);
  const bool forget = can_forget(peer.trust);
  if (!verify && !forget) return;
  const std::string menu = "##device-menu-" + peer.id;
  if (ImGui::IsWindowHovered() && ImGui::IsMouseHoveringRect(row_min, row_max) &&
      ImGui::IsMouseReleased(ImGuiMouseButton_Right)) {
    ImGui::OpenPopup(menu.c_str());
  }
  if (!ImGui::BeginPopup(menu.c_str())) return;
  if (verify && menu_item(tr(texts::VERIFY) + "##verify-" + peer.id)) {
    // Only the id is kept: opening the dialog here would tie its popup id to this menu's id stack.
    panel.verifying_peer = peer.id;
  }
  if (forget && menu_item(tr(texts::FORGET) + "##forget-" + peer.id)) {
    panel.engine.send_command(ForgetDevice{peer.id});
  }
  ImGui::EndPopup();
}

}  // namespace

// At height 10 the body starts 4.5 below the top and the radius is 2.4. Shut, the arc's centre
// lies at 3.15; open, it rises to 1.15 and the right leg ends at 3.55, short of the body.
void draw_padlock(ImVec2 at, float height, bool shut, ImU32 color) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const float width = PADLOCK_WIDTH - 1.0f;
  const float body_top = at.y + height * 0.45f;
  draw->AddRectFilled(ImVec2(at.x, body_top), ImVec2(at.x + width, at.y + height), color, 1.5f);
  // The shackle: two legs joined by a half circle. Open, it is lifted and its right leg hangs
  // free above the body.
  const float radius = width * 0.3f;
  const float centre_x = at.x + width * 0.5f;
  const float lift = shut ? 0.0f : height * 0.2f;
  const float arc_y = at.y + radius + 0.75f - lift;
  const float right_end = shut ? body_top : arc_y + radius;
  draw->PathLineTo(ImVec2(centre_x - radius, body_top));
  draw->PathArcTo(ImVec2(centre_x, arc_y), radius, std::numbers::pi_v<float>,
                  2.0f * std::numbers::pi_v<float>);
  draw->PathLineTo(ImVec2(centre_x + radius, right_end));
  draw->PathStroke(color, 0, 1.4f);
}

// A changed identity outranks a downgrade, in the same order as the tooltip.
std::optional<IdentityWord> identity_word(const PeerTrust& trust) {
  if (trust.identity_changed) return IdentityWord{texts::IDENTITY_CHANGED, colors::ALERT_RED};
  if (trust.downgraded) return IdentityWord{texts::DOWNGRADED, colors::CONNECTING_AMBER};
  return std::nullopt;
}

std::string code_text(std::string_view code) {
  if (code.size() != 6) return std::string(code);
  return std::string(code.substr(0, 3)) + " " + std::string(code.substr(3));
}

// The first matching state decides the heading. A plain unencrypted device returns early, without
// a fingerprint; the other states append one if it is known.
std::string identity_tooltip(const PeerTrust& trust) {
  std::string text;
  if (trust.identity_changed) {
    text = tr(texts::IDENTITY_CHANGED) + "\n" + tr(texts::IDENTITY_CHANGED_NOTE);
  } else if (trust.downgraded) {
    text = tr(texts::DOWNGRADED) + "\n" + tr(texts::DOWNGRADED_NOTE);
  } else if (!trust.encrypted) {
    return tr(texts::NOT_ENCRYPTED);
  } else {
    text = tr(texts::ENCRYPTED);
    if (trust.verified) text += " · " + tr(texts::VERIFIED);
    if (trust.auto_accept) text += " · " + tr(texts::AUTO_ACCEPT);
    if (!trust.code.empty()) text += "\n" + tr(texts::CODE) + code_text(trust.code);
  }
  if (!trust.fingerprint.empty()) {
    text += "\n" + tr(texts::FINGERPRINT) + "\n" + grouped_fingerprint(trust.fingerprint);
  }
  return text;
}

// Without a code there is nothing to compare, and a changed identity cannot be confirmed this way.
bool can_verify(const PeerTrust& trust) {
  return trust.encrypted && !trust.verified && !trust.identity_changed && !trust.code.empty();
}

bool can_forget(const PeerTrust& trust) {
  // Known: it has been seen encrypted, now or before.
  return trust.encrypted || trust.downgraded || trust.identity_changed;
}

void draw_device_row_extras(PanelState& panel, const Peer& peer, ImVec2 row_min, ImVec2 row_max) {
  draw_device_tooltip(peer.trust, row_min, row_max);
  draw_device_menu(panel, peer, row_min, row_max);
}

// Opens, draws and closes the dialog from `verifying_peer` alone.
void draw_verify_dialog(PanelState& panel, const EngineSnapshot& frame) {
  const Peer* peer = panel.verifying_peer ? find_peer(frame.peers, *panel.verifying_peer) : nullptr;
  // The device may leave or come back in the clear while the dialog is open: only a code in
  // force may be confirmed.
  if (peer == nullptr || !can_verify(peer->trust)) panel.verifying_peer.reset();
  if (panel.verifying_peer && !ImGui::IsPopupOpen(VERIFY_DIALOG)) ImGui::OpenPopup(VERIFY_DIALOG);

  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  // Normally 280 wide, but a 200 wide viewport gives 184; height 0 fits the content.
  ImGui::SetNextWindowSize(ImVec2(std::min(280.0f, viewport->Size.x - 16.0f), 0.0f));
  const std::string title = tr(texts::VERIFY_TITLE) + VERIFY_DIALOG;
  if (!ImGui::BeginPopupModal(
          title.c_str(), nullptr,
          ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings)) {
    return;
  }
  probe_current_window(VERIFY_DIALOG);
  // Closing has to happen between begin and end, so a cleared id is handled here. Past this point
  // `peer` is not null, because a null one cleared the id above.
  if (!panel.verifying_peer) {
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }
  const std::string peer_id = peer->id;
  ImGui::PushTextWrapPos(0.0f);
  label(panel, tr(texts::COMPARE_BEFORE) + peer->display_name + tr(texts::COMPARE_AFTER), PROMPT,
        true);
  space(6.0f);
  const std::string code = code_text(peer->trust.code);
  // Centres the code: 80 wide in a 280 wide dialog, it starts at 100.
  ImGui::SetCursorPosX((ImGui::GetWindowWidth() - label_size(panel, code, CODE_DIGITS).x) * 0.5f);
  label(panel, code, CODE_DIGITS);
  probe_last_item("code" + std::string(VERIFY_DIALOG));
  space(6.0f);
  bool done = false;
  if (panel_button(panel, tr(texts::CODES_MATCH) + "##codes-match")) {
    panel.engine.send_command(TrustDevice{peer_id, false});
    done = true;
  }
  ImGui::SameLine();
  if (panel_button(panel, tr(texts::CANCEL) + "##verify-cancel")) done = true;
  ImGui::PopTextWrapPos();
  if (done) {
    // Cleared along with the popup, or the next frame would open the dialog again.
    panel.verifying_peer.reset();
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

}  // namespace bf
