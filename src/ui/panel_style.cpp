/*
 * Draws the panel's text, tooltips and buttons with the toolkit's calls, taking fonts from the
 * panel state and undoing every font, colour or wrap position pushed before returning. Each probe
 * helper looks for an ItemProbe behind the toolkit's UserData pointer and does nothing when it is
 * null. Item probes and tooltips refer to the toolkit's last item, so they must follow the call
 * that submitted it, before another item takes its place.
 */
#include "ui/panel_style.h"

#include <imgui_internal.h>

#include "ui/fit_text.h"
#include "ui/item_probe.h"
#include "ui/panel_fonts.h"

namespace bf {

void label(const PanelState& panel, std::string_view text, const TextStyle& style, bool wrap) {
  ImGui::PushFont(panel.fonts.font(style.size, style.bold));
  ImGui::PushStyleColor(ImGuiCol_Text, style.color);
  // An outer wrap position (the list's right margin, the status line's ✕) holds; only
  // where there is none does the window's edge stand in. TextWrapped() would format its
  // argument, and the text itself may contain '%'.
  if (wrap && ImGui::GetCurrentWindowRead()->DC.TextWrapPos < 0.0f) {
    // Position 0 means the right end of the window's content area, while a negative one means no
    // wrapping at all.
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
  } else {
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
  }
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// The text is measured with the same font that label() then draws with, otherwise the cut would
// not match `width`. The probe call adds no item of its own, so the hover test after it still
// refers to the label. The tooltip gets the uncut `text`.
void fitted_label(const PanelState& panel, std::string_view text, const TextStyle& style,
                  float width, std::string_view probe_id) {
  const FittedText fitted = fit_text(*panel.fonts.font(style.size, style.bold), text, width);
  label(panel, fitted.text, style);
  probe_last_item(probe_id);
  if (fitted.cut) tooltip_on_hover(text);
}

void tooltip_on_hover(std::string_view text) {
  if (!ImGui::IsItemHovered()) return;
  ImGui::BeginTooltip();
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::EndTooltip();
  probe_tooltip(text);
}

// Measures without pushing the font or submitting an item, so a caller can work out a position
// before it draws, as the history does to right-align its state word. No wrapping is applied.
ImVec2 label_size(const PanelState& panel, std::string_view text, const TextStyle& style) {
  ImFont* font = panel.fonts.font(style.size, style.bold);
  return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

void space(float points) {
  ImGui::Dummy(ImVec2(0.0f, points));
}

void probe_last_item(std::string_view label) {
  // The cast is unchecked: UserData must hold an ItemProbe or null, and nothing else.
  auto* probe = static_cast<ItemProbe*>(ImGui::GetIO().UserData);
  if (probe == nullptr) return;
  // Items drawn between BeginDisabled(true) and EndDisabled() are recorded as not enabled.
  const bool enabled = (ImGui::GetItemFlags() & ImGuiItemFlags_Disabled) == 0;
  probe->items.push_back(
      {std::string(label), ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), enabled});
}

void probe_current_window(std::string_view label) {
  auto* probe = static_cast<ItemProbe*>(ImGui::GetIO().UserData);
  if (probe == nullptr) return;
  const ImVec2 pos = ImGui::GetWindowPos();
  const ImVec2 size = ImGui::GetWindowSize();
  probe->items.push_back({std::string(label), pos, ImVec2(pos.x + size.x, pos.y + size.y), true});
}

void probe_tooltip(std::string_view text) {
  auto* probe = static_cast<ItemProbe*>(ImGui::GetIO().UserData);
  if (probe != nullptr) probe->tooltips.emplace_back(text);
}

// The probe receives the whole label with its "##" part, so equal captions remain distinguishable.
// A size of 0 on an axis lets the toolkit fit the button to its caption.
bool panel_button(const PanelState& panel, const std::string& label, ImVec2 size,
                  const TextStyle* face) {
  if (face != nullptr) {
    ImGui::PushFont(panel.fonts.font(face->size, face->bold));
    ImGui::PushStyleColor(ImGuiCol_Text, face->color);
  }
  const bool clicked = ImGui::Button(label.c_str(), size);
  if (face != nullptr) {
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }
  probe_last_item(label);
  return clicked;
}

bool small_panel_button(const std::string& label) {
  const bool clicked = ImGui::SmallButton(label.c_str());
  probe_last_item(label);
  return clicked;
}

bool icon_button(const PanelState& panel, const std::string& label, ImVec2 size,
                 const TextStyle& face) {
  // Read before the button is submitted, because that moves the cursor on to the next item's
  // place.
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton(label.c_str(), size);
  probe_last_item(label);

  const ImVec2 centre(min.x + size.x * 0.5f, min.y + size.y * 0.5f);
  // Circle and icon go straight to the draw list and create no item, so the button is still the
  // last item when this returns. The circle comes first to lie behind the icon.
  ImDrawList* draw = ImGui::GetWindowDrawList();
  if (ImGui::IsItemActive()) {
    draw->AddCircleFilled(centre, size.y * 0.5f, colors::ICON_ACTIVE);
  } else if (ImGui::IsItemHovered()) {
    draw->AddCircleFilled(centre, size.y * 0.5f, colors::ICON_HOVER);
  }
  // For "⚙##settings" this yields "⚙". Without "##", find() returns npos and the whole label is
  // the icon.
  const std::string_view icon = std::string_view(label).substr(0, label.find("##"));
  ImFont* font = panel.fonts.font(face.size, face.bold);
  const ImVec2 text =
      font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, icon.data(), icon.data() + icon.size());
  // Flooring puts the glyph on whole pixels, where it stays sharp.
  draw->AddText(font, font->FontSize,
                ImVec2(IM_FLOOR(centre.x - text.x * 0.5f), IM_FLOOR(centre.y - text.y * 0.5f)),
                face.color, icon.data(), icon.data() + icon.size());
  return clicked;
}

// Uses the toolkit's own sum for a button, text plus frame padding on both sides. Pass the bare
// caption: a "##" id would be measured as if it were visible.
float button_width(const PanelState& panel, std::string_view caption, const TextStyle* face) {
  ImFont* font = face != nullptr ? panel.fonts.font(face->size, face->bold) : ImGui::GetFont();
  const float text = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, caption.data(),
                                         caption.data() + caption.size())
                         .x;
  return text + ImGui::GetStyle().FramePadding.x * 2.0f;
}

}  // namespace bf
