#pragma once
// Where each clickable control of the panel was drawn in the last frame. Filled only when a
// probe is attached as the GUI context's io.UserData: tests and tooling use it to aim
// simulated clicks; the application never attaches one.
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace bf {

struct ProbedItem {
  std::string label;  // the control's full label, "##" suffix included
  ImVec2 min;
  ImVec2 max;
  bool enabled = true;
};

struct ItemProbe {
  std::vector<ProbedItem> items;
  std::vector<std::string> tooltips;  // texts of the tooltips shown

  // The first item whose label equals `label`, or null.
  const ProbedItem* find(std::string_view label) const {
    for (const auto& item : items) {
      if (item.label == label) return &item;
    }
    return nullptr;
  }
};

// Records the toolkit's last item under `label` when a probe is attached.
void probe_last_item(std::string_view label);
// Records the current window's rectangle under `label` when a probe is attached.
void probe_current_window(std::string_view label);
// Records a tooltip shown this frame when a probe is attached.
void probe_tooltip(std::string_view text);

}  // namespace bf
