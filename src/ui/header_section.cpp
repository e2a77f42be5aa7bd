/*
 * Draws the upper parts of the panel: the title row, the coloured status band and the list of
 * nearby devices. draw_panel calls the title row first, then the band if there is a text to show;
 * the device list comes later, inside the scrolling area. All three place their items by setting
 * the cursor from a remembered top position and leave it where the next part starts. Peers are
 * read from the frame's snapshot, while clicks act on the engine or the window, or are returned to
 * the caller.
 */
#include "ui/panel_sections.h"

#include <algorithm>

#include "ui/device_trust.h"
#include "ui/item_probe.h"
#include "ui/panel_fonts.h"
#include "ui/panel_style.h"
#include "ui/ui_texts.h"

namespace bf {
namespace {

constexpr TextStyle HEADER_ICON{18.0f, colors::ACCENT_GREEN};
constexpr TextStyle TITLE{14.0f, colors::PRIMARY_TEXT, true};
constexpr TextStyle SUBTITLE{11.0f, colors::SECONDARY_TEXT};
constexpr TextStyle REFRESH_FACE{17.0f, colors::SECONDARY_TEXT};
constexpr TextStyle CLOSE_FACE{14.0f, colors::FAINT_GREY};
constexpr TextStyle STATUS_TEXT{11.0f, colors::ALERT_RED};
// Only the size is used: the colour comes from look_of for each peer.
constexpr TextStyle DOT{11.0f, colors::IDLE_GREY};
constexpr TextStyle DEVICE_NAME{13.0f, colors::PRIMARY_TEXT};
constexpr TextStyle STATUS_WORD{11.0f, colors::SECONDARY_TEXT};
constexpr TextStyle CHECK_MARK{12.0f, colors::ACCENT_GREEN};
constexpr float PADLOCK_HEIGHT = 10.0f;

struct StatusLook {
  ImU32 dot;
  TextPair word;
};

// Nearby leaves the switch for the shared return, which also catches a value outside the enum.
// Without a default label, compilers can warn about a status not handled here.
StatusLook look_of(PeerStatus status) {
  switch (status) {
    case PeerStatus::Connecting:
      return {colors::CONNECTING_AMBER, texts::STATUS_CONNECTING};
    case PeerStatus::Connected:
      return {colors::ACCENT_GREEN, texts::STATUS_CONNECTED};
    case PeerStatus::Nearby:
      break;
  }
  return {colors::IDLE_GREY, texts::STATUS_NEARBY};
}

// Shut for an encrypted connection, open for one in the clear; nothing while there is no
// connection to speak of, but the room stays so that names keep their column.
void draw_row_padlock(const Peer& peer, float top, float row_height) {
  ImGui::SetCursorPosY(centred(top, row_height, PADLOCK_HEIGHT));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  if (peer.status == PeerStatus::Connected) {
    const bool shut = peer.trust.encrypted;
    // Encryption is tested first, so amber appears only on an open padlock whose connection was
    // downgraded.
    const ImU32 color = shut                    ? colors::SECONDARY_TEXT
                        : peer.trust.downgraded ? colors::CONNECTING_AMBER
                                                : colors::FAINT_GREY;
    draw_padlock(at, PADLOCK_HEIGHT, shut, color);
  }
  // This is the item that the probe below records and that the caller's SameLine continues from,
  // so it is submitted in every state.
  ImGui::Dummy(ImVec2(PADLOCK_WIDTH, PADLOCK_HEIGHT));
  probe_last_item(std::string(peer.status != PeerStatus::Connected ? "no-padlock"
                              : peer.trust.encrypted               ? "padlock"
                                                                   : "open-padlock") +
                  "##peer-" + peer.id);
}

}  // namespace

// Only Connected peers count: a list holding just one Connecting peer still gives the searching
// text.
std::string connected_count_text(const std::vector<Peer>& peers) {
  const auto n = std::count_if(peers.begin(), peers.end(),
                               [](const Peer& p) { return p.status == PeerStatus::Connected; });
  if (n == 0) return tr(texts::SEARCHING);
  // The two languages place the number differently, so each has its own template.
  return tr(texts::CONNECTED_COUNT_BEFORE) + std::to_string(n) + tr(texts::CONNECTED_COUNT_AFTER);
}

void draw_header_row(PanelState& panel, const EngineSnapshot& frame) {
  const float top = ImGui::GetCursorPosY();
  const float width = ImGui::GetWindowWidth();
  const ImGuiStyle& style = ImGui::GetStyle();

  const std::string icon = "⇅";
  // Measured before drawing, because the height centres the icon and the width decides where the
  // title block starts.
  const ImVec2 icon_size = label_size(panel, icon, HEADER_ICON);
  ImGui::SetCursorPos(ImVec2(SIDE_MARGIN, centred(top, HEADER_HEIGHT, icon_size.y)));
  label(panel, icon, HEADER_ICON);

  const std::string subtitle = connected_count_text(frame.peers);
  const float block_height = TITLE.size + style.ItemSpacing.y + SUBTITLE.size;
  const float block_x = SIDE_MARGIN + icon_size.x + style.ItemSpacing.x + 2.0f;
  ImGui::SetCursorPos(ImVec2(block_x, centred(top, HEADER_HEIGHT, block_height)));
  // The group makes the subtitle start under the title; without it the second line would return to
  // the window's left edge.
  ImGui::BeginGroup();
  label(panel, tr(texts::TITLE), TITLE);
  label(panel, subtitle, SUBTITLE);
  ImGui::EndGroup();

  // Refresh and close sit at the row's right end, 14 points from the edge.
  const float close_x = width - SIDE_MARGIN - 24.0f;
  // With a width of 360, a margin of 14 and a spacing of 8, close starts at 322 and refresh at
  // 286, ending 8 points before close.
  const float refresh_x = close_x - style.ItemSpacing.x - 28.0f;
  ImGui::SetCursorPos(ImVec2(refresh_x, centred(top, HEADER_HEIGHT, 28.0f)));
  if (icon_button(panel, "↻##refresh", ImVec2(28.0f, 28.0f), REFRESH_FACE)) {
    panel.engine.refresh_networking();
  }
  tooltip_on_hover(tr(texts::REFRESH));

  ImGui::SetCursorPos(ImVec2(close_x, centred(top, HEADER_HEIGHT, 24.0f)));
  if (icon_button(panel, "✕##close-panel", ImVec2(24.0f, 24.0f), CLOSE_FACE)) {
    // The flag must change with the window: take_tray_action flips it, so a stale value would make
    // the next tray toggle hide a window that is already hidden.
    panel.panel_visible = false;
    panel.window.set_visible(false);
  }
  tooltip_on_hover(tr(texts::CLOSE_PANEL));

  ImGui::SetCursorPos(ImVec2(0.0f, top + HEADER_HEIGHT));
}

// Returns true in the frame where the close button is pressed. The caller decides what that means:
// clearing the engine's status or hiding the hint.
bool draw_status_line(PanelState& panel, const std::string& status_text) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float band_top = ImGui::GetCursorPosY();
  const float width = ImGui::GetWindowWidth();
  const float button = ImGui::CalcTextSize("✕").x + style.FramePadding.x * 2.0f;
  // Kept at 1 or more because the toolkit takes a wrap width of zero as no wrapping at all.
  const float wrap_width =
      std::max(1.0f, width - 2.0f * SIDE_MARGIN - button - style.ItemSpacing.x);

  ImFont* font = panel.fonts.font(STATUS_TEXT.size);
  // The wrapped height is needed before anything is drawn: the background goes into the draw list
  // first so that the text lands on top of it.
  const ImVec2 text = font->CalcTextSizeA(font->FontSize, FLT_MAX, wrap_width, status_text.data(),
                                          status_text.data() + status_text.size());
  const float content_height = std::max(text.y, ImGui::GetFontSize());
  const float band_height = 8.0f + content_height + 8.0f;

  const ImVec2 origin = ImGui::GetWindowPos();
  // The draw list wants screen coordinates, while the cursor is relative to the window's scrolled
  // content, hence the added origin and the subtracted scroll.
  ImGui::GetWindowDrawList()->AddRectFilled(
      ImVec2(origin.x, origin.y + band_top - ImGui::GetScrollY()),
      ImVec2(origin.x + width, origin.y + band_top - ImGui::GetScrollY() + band_height),
      colors::ALERT_BACKGROUND);

  ImGui::SetCursorPos(ImVec2(SIDE_MARGIN, band_top + 8.0f));
  // The wrap position is an x in the window, not a width. It has to match the width measured
  // above, or the text could outgrow its band.
  ImGui::PushTextWrapPos(SIDE_MARGIN + wrap_width);
  label(panel, status_text, STATUS_TEXT, true);
  // Named by its own text, so a probe can tell which line is showing.
  probe_last_item(status_text);
  ImGui::PopTextWrapPos();
  ImGui::SetCursorPos(ImVec2(width - SIDE_MARGIN - button, band_top + 8.0f));
  const bool closed = small_panel_button("✕##clear-status");
  ImGui::SetCursorPos(ImVec2(0.0f, band_top + band_height));
  // Though empty, this item moves the cursor on by one item spacing. draw_panel takes the band's
  // height from the cursor, so that gap is included.
  ImGui::Dummy(ImVec2(0.0f, 0.0f));
  return closed;
}

void draw_nearby_devices(PanelState& panel, const EngineSnapshot& frame) {
  space(12.0f);
  label(panel, tr(texts::NEARBY_DEVICES), styles::SECTION_HEADING);
  space(4.0f);
  if (frame.peers.empty()) {
    label(panel, tr(texts::NO_DEVICES), styles::EMPTY_NOTE);
  }
  // The content region ends before a vertical scroll bar, so the status column stays clear of it.
  const float right = ImGui::GetWindowContentRegionMax().x - SIDE_MARGIN;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  for (const Peer& peer : frame.peers) {
    const StatusLook look = look_of(peer.status);
    const float top = ImGui::GetCursorPosY();
    const float row_height = DEVICE_NAME.size;
    const float left = ImGui::GetCursorPosX();
    // Taken before any item moves the cursor; it is the screen corner of the row's rectangle
    // passed to draw_device_row_extras.
    const ImVec2 row_min = ImGui::GetCursorScreenPos();

    const TextStyle dot{DOT.size, look.dot};
    ImGui::SetCursorPos(ImVec2(left, centred(top, row_height, DOT.size)));
    label(panel, "●", dot);
    ImGui::SameLine(0.0f, spacing + 2.0f);
    draw_row_padlock(peer, top, row_height);
    ImGui::SameLine(0.0f, 4.0f);
    // The dot and padlock were centred at their own heights, so the name has to be put back at the
    // row's top.
    ImGui::SetCursorPosY(top);
    // The status word keeps its column at the right end; the name gets what is left.
    const std::optional<IdentityWord> identity = identity_word(peer.trust);
    // An identity word, when there is one, replaces the connection status in both text and colour;
    // the dot keeps showing the status.
    const std::string word = tr(identity ? identity->word : look.word);
    const TextStyle word_style{STATUS_WORD.size, identity ? identity->color : STATUS_WORD.color};
    const float word_x = right - label_size(panel, word, word_style).x;
    const std::string check = "✓";
    // Reserved before the name is fitted, so a long name is cut instead of pushing the check mark
    // into the status word. With word_x 286, spacing 8, check room 13 and the name starting at 50,
    // the name gets 215 points.
    const float check_room =
        peer.trust.verified ? label_size(panel, check, CHECK_MARK).x + 3.0f : 0.0f;
    fitted_label(panel, peer.display_name, DEVICE_NAME,
                 word_x - spacing - check_room - ImGui::GetCursorPosX(), "name##peer-" + peer.id);
    if (peer.trust.verified) {
      ImGui::SameLine(0.0f, 3.0f);
      ImGui::SetCursorPosY(centred(top, row_height, CHECK_MARK.size));
      label(panel, check, CHECK_MARK);
      probe_last_item("verified##peer-" + peer.id);
    }
    ImGui::SameLine();
    ImGui::SetCursorPos(ImVec2(word_x, centred(top, row_height, word_style.size)));
    label(panel, word, word_style);
    probe_last_item("state##peer-" + peer.id);
    draw_device_row_extras(panel, peer, row_min,
                           ImVec2(row_min.x + right - left, row_min.y + row_height));
    // Set from the row's top, so the items' differing heights don't affect the distance between
    // rows: 13 points plus the item spacing.
    ImGui::SetCursorPos(ImVec2(left, top + row_height + ImGui::GetStyle().ItemSpacing.y));
  }
  space(18.0f);
}

}  // namespace bf
