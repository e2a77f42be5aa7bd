#include "ui/panel_style.h"

#include <imgui_internal.h>

#include "ui/item_probe.h"
#include "ui/panel_fonts.h"

namespace bf {

void label(const PanelState& panel, std::string_view text, const TextStyle& style, bool wrap) {
  ImGui::PushFont(panel.fonts.font(style.size, style.bold));
  ImGui::PushStyleColor(ImGuiCol_Text, style.color);
  if (wrap) {
    // TextWrapped() formats its argument; the text itself may contain '%'.
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
  } else {
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
  }
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

ImVec2 label_size(const PanelState& panel, std::string_view text, const TextStyle& style) {
  ImFont* font = panel.fonts.font(style.size, style.bold);
  return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

void space(float points) {
  ImGui::Dummy(ImVec2(0.0f, points));
}

void probe_last_item(std::string_view label) {
  auto* probe = static_cast<ItemProbe*>(ImGui::GetIO().UserData);
  if (probe == nullptr) return;
  const bool enabled = (ImGui::GetItemFlags() & ImGuiItemFlags_Disabled) == 0;
  probe->items.push_back(
      {std::string(label), ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), enabled});
}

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

float button_width(const PanelState& panel, std::string_view caption, const TextStyle* face) {
  ImFont* font = face != nullptr ? panel.fonts.font(face->size, face->bold) : ImGui::GetFont();
  const float text = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, caption.data(),
                                         caption.data() + caption.size())
                         .x;
  return text + ImGui::GetStyle().FramePadding.x * 2.0f;
}

}  // namespace bf
