/*
 * Draws the offers, the received texts and the transfer history from the frame copy, and formats
 * sizes, state words and arrows for them. Clicks on offers and on cancel or delete only send
 * engine commands; the frame is never edited, so a row stays until a later snapshot comes without
 * it. Copying a text is recorded in the panel state instead, and opening a file reports its
 * failures through the status line. Offers and texts vanish when empty, while the history keeps
 * its heading and shows a note.
 */
#include "ui/panel_sections.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/desktop.h"
#include "ui/item_probe.h"
#include "ui/panel_fonts.h"
#include "ui/panel_style.h"
#include "ui/ui_texts.h"

namespace bf {
namespace {

// Only the first six records in the snapshot's order get a row, and with it their buttons.
constexpr std::size_t HISTORY_ROWS = 6;
constexpr TextStyle OFFER_NAME{12.0f, colors::PRIMARY_TEXT};
constexpr TextStyle OFFER_SIZE{10.0f, colors::SECONDARY_TEXT};
constexpr TextStyle SAVED_NOTE{10.0f, colors::SECONDARY_TEXT};
constexpr TextStyle SENDER{10.0f, colors::SECONDARY_TEXT};
constexpr TextStyle TEXT_BODY{12.0f, colors::PRIMARY_TEXT};
constexpr TextStyle ARROW{12.0f, colors::ACCENT_GREEN};
constexpr TextStyle RECORD_NAME{12.0f, colors::PRIMARY_TEXT};
constexpr TextStyle STATE_WORD{10.0f, colors::SECONDARY_TEXT};

// `decimals` fills the "*" in the format, so fixed(1.5, 1, "MB") gives "1.5 MB". The buffer has
// room for the largest value size_text() can pass.
std::string fixed(double value, int decimals, const char* unit) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f %s", decimals, value, unit);
  return buffer;
}

void draw_progress_bar(double progress, const std::string& probe_id) {
  const float width = std::max(ImGui::GetContentRegionAvail().x - SIDE_MARGIN, 96.0f);
  const float height = 4.0f;
  const float rounding = height * 0.5f;
  const ImVec2 min = ImGui::GetCursorScreenPos();
  // Clamped so that a progress outside 0 to 1 cannot paint beyond the track.
  const auto fraction = static_cast<float>(std::clamp(progress, 0.0, 1.0));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(min, ImVec2(min.x + width, min.y + height), colors::PROGRESS_TRACK, rounding);
  // The filled part never gets narrower than its two rounded ends.
  const float filled = std::max(width * fraction, height);
  draw->AddRectFilled(min, ImVec2(min.x + filled, min.y + height), colors::ACCENT_GREEN, rounding);
  // Draw-list shapes take no room in the layout. The dummy item reserves it, and gives the probe a
  // rectangle to record.
  ImGui::Dummy(ImVec2(width, height));
  probe_last_item(probe_id);
}

}  // namespace

// Steps are of 1024: 1023 gives "1023 B", 1048576 gives "1.0 MB" and 1610612736 gives "1.50 GB".
// GB is the largest unit, so bigger sizes just grow in number, as in "2048.00 GB".
std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  // Each unit is chosen before rounding, so 1023.6 KB prints as "1024 KB".
  double value = static_cast<double>(bytes) / 1024.0;
  if (value < 1024.0) return fixed(value, 0, "KB");
  value /= 1024.0;
  if (value < 1024.0) return fixed(value, 1, "MB");
  return fixed(value / 1024.0, 2, "GB");
}

// Every state other than the three tested shows as failed, including one this function does not
// know. The history's error tooltip depends on this, as it compares the shown word and not the
// state.
std::string state_word_shown(std::string_view state) {
  if (state == state_word::WAITING) return tr(texts::STATE_WAITING);
  if (state == state_word::TRANSFERRING) return tr(texts::STATE_TRANSFERRING);
  if (state == state_word::COMPLETED) return tr(texts::STATE_DONE);
  return tr(texts::STATE_FAILED);
}

// Anything but the receiving word counts as sending. The views point at string literals, so they
// stay valid after the return.
std::string_view direction_arrow(std::string_view direction) {
  return direction == direction_word::RECEIVING ? "↓" : "↑";
}

void draw_offers_section(PanelState& panel, const EngineSnapshot& frame) {
  if (frame.offers.empty()) return;
  label(panel, tr(texts::FILE_RECEIVED), styles::SECTION_HEADING);
  space(4.0f);
  // In window coordinates, like GetCursorPosX(), so the difference of the two is the width left
  // for a name.
  const float right = ImGui::GetWindowContentRegionMax().x - SIDE_MARGIN;
  for (const OfferView& offer : frame.offers) {
    fitted_label(panel, offer.name, OFFER_NAME, right - ImGui::GetCursorPosX(),
                 "name##offer-" + offer.offer_key);
    label(panel, size_text(offer.total_size), OFFER_SIZE);
    // A second click before the engine drops the offer sends a second answer, which the
    // engine ignores for an offer it no longer holds.
    if (panel_button(panel, tr(texts::ACCEPT) + "##accept-" + offer.offer_key)) {
      panel.engine.send_command(AcceptOffer{offer.offer_key});
    }
    ImGui::SameLine();
    // All offers share the same captions; the offer key in the id is what ties a click to its own
    // offer.
    if (panel_button(panel, tr(texts::REJECT) + "##reject-" + offer.offer_key)) {
      panel.engine.send_command(RejectOffer{offer.offer_key});
    }
  }
  // Stands once below all the offers, not under each of them.
  label(panel, tr(texts::SAVED_TO), SAVED_NOTE, true);
  space(18.0f);
}

void draw_texts_section(PanelState& panel, const EngineSnapshot& frame,
                        PanelClock::time_point now) {
  if (frame.received_texts.empty()) return;
  label(panel, tr(texts::TEXT_RECEIVED), styles::SECTION_HEADING);
  space(4.0f);
  const float right = ImGui::GetWindowContentRegionMax().x - SIDE_MARGIN;
  for (const ReceivedText& text : frame.received_texts) {
    fitted_label(panel, text.peer_name, SENDER, right - ImGui::GetCursorPosX(),
                 "sender##text-" + text.message_id);
    label(panel, text.text, TEXT_BODY, true);
    // The panel remembers one copied id, so copying a second text turns the first one's caption
    // back.
    const bool copied = panel.copied_text == text.message_id;
    const std::string caption = tr(copied ? texts::COPIED : texts::COPY);
    // With "###" only the part from there on forms the button's identity, so it stays the same
    // button when its caption changes. With "##" the caption would count too.
    if (panel_button(panel, caption + "###copy-" + text.message_id)) {
      ImGui::SetClipboardText(text.text.c_str());
      // Copying is also how a text is cleared: the panel dismisses it 1.5 s later.
      panel.copied_text = text.message_id;
      // Copying the same text again restarts its time.
      panel.copied_at = now;
    }
  }
  space(18.0f);
}

void draw_history_section(PanelState& panel, const EngineSnapshot& frame) {
  label(panel, tr(texts::TRANSFER_HISTORY), styles::SECTION_HEADING);
  space(4.0f);
  if (frame.transfers.empty()) {
    label(panel, tr(texts::NO_HISTORY), styles::EMPTY_NOTE);
    space(12.0f);
    return;
  }
  const float right = ImGui::GetWindowContentRegionMax().x - SIDE_MARGIN;
  const ImVec2 spacing = ImGui::GetStyle().ItemSpacing;
  // Bounds the loop when there are fewer records than rows.
  const std::size_t rows = std::min(frame.transfers.size(), HISTORY_ROWS);
  for (std::size_t i = 0; i < rows; ++i) {
    const TransferRecord& record = frame.transfers[i];
    // Row start, saved because the items below are placed by hand and the cursor has to return
    // here.
    const float top = ImGui::GetCursorPosY();
    const float left = ImGui::GetCursorPosX();
    label(panel, direction_arrow(record.direction), ARROW);
    ImGui::SameLine();
    // The state word keeps its column at the right end; the name gets what is left.
    const std::string word = state_word_shown(record.state);
    // Measured before drawing so that the word ends exactly at `right`. With `right` at 330 and a
    // word 40 wide it starts at 290; a name starting at 34 with spacing 8 then gets 290 - 8 - 34 =
    // 248.
    const float word_x = right - label_size(panel, word, STATE_WORD).x;
    fitted_label(panel, record.name, RECORD_NAME, word_x - spacing.x - ImGui::GetCursorPosX(),
                 "name##record-" + record.id);
    ImGui::SameLine();
    // Sizes 12 and 10 put the smaller word 1 point below the row's top, centred on the name.
    ImGui::SetCursorPos(ImVec2(word_x, centred(top, RECORD_NAME.size, STATE_WORD.size)));
    label(panel, word, STATE_WORD);
    probe_last_item("state##record-" + record.id);
    // A failed transfer says why when the mouse is on its state word.
    if (word == tr(texts::STATE_FAILED) && !record.error_message.empty()) {
      tooltip_on_hover(record.error_message);
    }
    // The next line starts a fixed distance below this row, whatever the centred word did to the
    // cursor: from a top of 100 with spacing 4, at 116.
    ImGui::SetCursorPos(ImVec2(left, top + RECORD_NAME.size + spacing.y));

    if (record.state == state_word::TRANSFERRING) {
      draw_progress_bar(record.progress, "progress##record-" + record.id);
    }

    // A waiting or running transfer can be stopped here, whichever side this is.
    if (record.state == state_word::WAITING || record.state == state_word::TRANSFERRING) {
      if (small_panel_button("✕##cancel-" + record.id)) {
        panel.engine.send_command(CancelTransfer{record.id});
      }
      // Has to come before the next button, or the hint would belong to that one.
      tooltip_on_hover(tr(texts::CANCEL));
      // Inside the condition, so that without a cancel button the open button starts the line
      // itself.
      ImGui::SameLine();
    }
    // Offered in every state, even for a record without a path; open_record_location() then
    // reports the failure.
    if (small_panel_button(tr(texts::OPEN) + "##open-" + record.id)) {
      open_record_location(panel, record.location_path);
    }
    ImGui::SameLine();
    if (small_panel_button(tr(texts::DELETE) + "##delete-" + record.id)) {
      panel.engine.send_command(DeleteTransfer{record.id});
    }
  }
  space(12.0f);
}

// A record without a location becomes an empty path, which ends in the same message as a file that
// has been moved or deleted. Only existence is tested, so a folder passes as well.
void open_record_location(PanelState& panel, const std::optional<std::string>& location_path) {
  const std::filesystem::path path = location_path.value_or(std::string{});
  std::error_code error;
  // The overload with an error code reports a failed lookup there instead of throwing out of the
  // drawing code.
  const auto status = std::filesystem::status(path, error);
  if (error || status.type() == std::filesystem::file_type::not_found) {
    panel.engine.set_status_text(std::string(texts::OPEN_MISSING));
    return;
  }
  if (!open_with_default_app(path)) panel.engine.set_status_text(std::string(texts::OPEN_NO_APP));
}

}  // namespace bf
