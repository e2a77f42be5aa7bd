#pragma once
// Runs the panel in a GUI context without a window: a fake engine and window, an injected
// clock, the clipboard hook, and mouse clicks aimed through the item probe.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ui/item_probe.h"
#include "ui/panel.h"
#include "ui/panel_fonts.h"
#include "ui/panel_state.h"

namespace bf::testing {

// The panel tests read the English texts; the language is decided once, on first use.
// (Windows takes it from the system, not from the environment.)
#ifndef _WIN32
inline const bool english_ui = [] { return ::setenv("LANGUAGE", "en_US", 1) == 0; }();
#endif

class FakeEngine : public PanelEngine {
 public:
  EngineSnapshot snapshot;
  std::vector<EngineCommand> commands;
  std::vector<std::string> status_texts;
  std::vector<std::string> calls;  // refresh / stop, in order

  EngineSnapshot copy_snapshot() override { return snapshot; }
  void send_command(EngineCommand command) override { commands.push_back(std::move(command)); }
  void refresh_networking() override { calls.push_back("refresh"); }
  void stop_networking() override { calls.push_back("stop"); }
  void set_status_text(std::string text) override { status_texts.push_back(std::move(text)); }
};

class FakeWindow : public PanelWindow {
 public:
  std::vector<bool> visibility;
  int closes = 0;
  void set_visible(bool visible) override { visibility.push_back(visible); }
  void close() override { ++closes; }
  void request_frame_within(std::chrono::milliseconds) override {}
};

class PanelHarness {
 public:
  PanelHarness() : context_(make_context()), fonts_(*ImGui::GetIO().Fonts) {
    ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(std::intptr_t{1}));
  }
  ~PanelHarness() { ImGui::DestroyContext(context_); }
  PanelHarness(const PanelHarness&) = delete;
  PanelHarness& operator=(const PanelHarness&) = delete;

  // One frame, 16 ms after the previous one unless `advance` says otherwise.
  void frame(PanelClock::duration advance = std::chrono::milliseconds(16)) {
    now += advance;
    if (fonts_.rebuild_if_needed()) {
      ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(std::intptr_t{1}));
    }
    ImGuiIO& io = ImGui::GetIO();
    // The toolkit needs time to pass between frames, however little.
    io.DeltaTime = std::max(std::chrono::duration<float>(advance).count(), 1e-4f);
    probe.items.clear();
    probe.tooltips.clear();
    ImGui::NewFrame();
    update(panel, now);
    ImGui::Render();
  }

  // Draws a frame to find the control, then moves the mouse onto it and presses and
  // releases it over the next three frames; the panel sees the click in the last one.
  void click(const std::string& label) {
    frame();
    const ProbedItem* item = probe.find(label);
    ASSERT_NE(item, nullptr) << "no control " << label;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2((item->min.x + item->max.x) / 2, (item->min.y + item->max.y) / 2);
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
  }

  // Rests the mouse on the control for two frames; tooltips show in the second.
  void hover(const std::string& label) {
    frame();
    const ProbedItem* item = probe.find(label);
    ASSERT_NE(item, nullptr) << "no item " << label;
    ImGui::GetIO().MousePos =
        ImVec2((item->min.x + item->max.x) / 2, (item->min.y + item->max.y) / 2);
    frame();
    frame();
  }

  // Presses the mouse at `from`, moves it to `to` over a few frames, and lets go.
  void drag(ImVec2 from, ImVec2 to) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = from;
    frame();
    io.MouseDown[0] = true;
    frame();
    for (int step = 1; step <= 4; ++step) {
      const float t = static_cast<float>(step) / 4.0f;
      io.MousePos = ImVec2(from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t);
      frame();
    }
    io.MouseDown[0] = false;
    frame();
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    frame();
  }

  bool drawn(const std::string& label) const { return probe.find(label) != nullptr; }

  PanelFonts& fonts() { return fonts_; }

 private:
  ImGuiContext* make_context() {
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(340, 470);
    io.UserData = &probe;
    io.ClipboardUserData = &clipboard;
    io.SetClipboardTextFn = [](void* user, const char* text) {
      static_cast<std::string*>(user)->assign(text);
    };
    io.GetClipboardTextFn = [](void* user) { return static_cast<std::string*>(user)->c_str(); };
    apply_panel_theme();
    return context;
  }

 public:
  ItemProbe probe;
  std::string clipboard;
  FakeEngine engine;
  FakeWindow window;
  TrayActionCell tray{0};
  PanelClock::time_point now{};

 private:
  ImGuiContext* context_;
  PanelFonts fonts_;

 public:
  PanelState panel{engine, window, fonts_, tray};
};

}  // namespace bf::testing
