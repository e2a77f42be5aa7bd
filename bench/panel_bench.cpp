// The panel's cost per frame with full lists, and the font atlas's build and growth: the
// panel redraws at least twice a second and on every input event, on the GUI thread.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <cstdint>
#include <string>

#include "ui/panel.h"
#include "ui/panel_fonts.h"
#include "ui/panel_state.h"

namespace bf {
namespace {

// Times whole panel frames on the CPU, and separately the building and growing of the font atlas.
// BM_PanelFrame feeds a fixed snapshot through an engine and a window that ignore commands, and
// runs update between NewFrame and Render with no renderer attached. Each benchmark creates its
// Context first, because PanelFonts is built on the atlas of the current ImGui context.
class BenchEngine : public PanelEngine {
 public:
  EngineSnapshot snapshot;
  // Returns by value, so each call pays for copying the full lists.
  EngineSnapshot copy_snapshot() override { return snapshot; }
  void send_command(EngineCommand) override {}
  void refresh_networking() override {}
  void stop_networking() override {}
  void set_status_text(std::string) override {}
};

class BenchWindow : public PanelWindow {
 public:
  void set_visible(bool) override {}
  void close() override {}
  void request_frame_within(std::chrono::milliseconds) override {}
};

EngineSnapshot full_snapshot() {
  EngineSnapshot s;
  s.device_name = "DESK-7";
  for (int i = 0; i < 10; ++i) {
    // The status cycles with i % 3, so peers 0, 3, 6 and 9 share one value.
    s.peers.push_back(
        {"peer-" + std::to_string(i), "设备 " + std::to_string(i), static_cast<PeerStatus>(i % 3)});
  }
  s.any_connected = true;
  for (int i = 0; i < 3; ++i) {
    OfferView offer;
    offer.offer_key = "offer-" + std::to_string(i);
    offer.name = "照片_" + std::to_string(i) + ".jpg";
    // Sizes are 1.5, 3 and 4.5 MiB.
    offer.total_size = 1572864u * static_cast<unsigned>(i + 1);
    s.offers.push_back(offer);
  }
  for (int i = 0; i < 3; ++i) {
    s.received_texts.push_back({"m-" + std::to_string(i), "你好，这是第几条消息 hello", "手机"});
  }
  for (int i = 0; i < 50; ++i) {
    TransferRecord r;
    r.id = "r-" + std::to_string(i);
    r.name = "报告-" + std::to_string(i) + ".pdf";
    r.direction = i % 2 ? "SENDING" : "RECEIVING";
    // Two transfers are running and 48 completed, so both kinds of row are present.
    r.state = i < 2 ? "TRANSFERRING" : "COMPLETED";
    r.progress = 0.4;
    s.transfers.push_back(r);
  }
  s.status_text = "连接已断开：Connection reset by peer";
  return s;
}

struct Context {
  Context() : context(ImGui::CreateContext()) {
    ImGuiIO& io = ImGui::GetIO();
    // Keeps ImGui from reading or writing its ini file during the run.
    io.IniFilename = nullptr;
    // No platform backend fills in the size and frame time, so they are set by hand before the
    // first NewFrame.
    io.DisplaySize = ImVec2(340, 470);
    io.DeltaTime = 1.0f / 60.0f;
    apply_panel_theme();
  }
  ~Context() { ImGui::DestroyContext(context); }
  ImGuiContext* context;
};

void BM_PanelFrame(benchmark::State& state) {
  Context context;
  PanelFonts fonts(*ImGui::GetIO().Fonts);
  BenchEngine engine;
  engine.snapshot = full_snapshot();
  BenchWindow window;
  TrayActionCell tray{0};
  PanelState panel(engine, window, fonts, tray);
  panel.compose_open = true;
  for (auto _ : state) {
    // The atlas has to change before NewFrame, not while a frame is being built. Render only
    // produces draw lists here, so the texture ID is never used to draw.
    if (fonts.rebuild_if_needed()) {
      ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(std::intptr_t{1}));
    }
    ImGui::NewFrame();
    update(panel, PanelClock::now());
    ImGui::Render();
  }
}
BENCHMARK(BM_PanelFrame)->Unit(benchmark::kMicrosecond);

void BM_FontAtlasSeedBuild(benchmark::State& state) {
  Context context;
  for (auto _ : state) {
    // Constructed inside the loop, so building and destroying PanelFonts are both timed, over the
    // same atlas each time.
    PanelFonts fonts(*ImGui::GetIO().Fonts);
    benchmark::DoNotOptimize(fonts.glyph_count());
  }
}
BENCHMARK(BM_FontAtlasSeedBuild)->Unit(benchmark::kMillisecond);

// A received text brings `range(0)` characters the atlas has not seen.
void BM_FontAtlasGrowth(benchmark::State& state) {
  Context context;
  PanelFonts fonts(*ImGui::GetIO().Fonts);
  // Carries on across iterations so no character repeats: 8 rounds of 200 cover 0x4E00 up to
  // 0x543F.
  std::uint32_t next = 0x4E00;
  for (auto _ : state) {
    std::string text;
    for (int i = 0; i < state.range(0); ++i, ++next) {
      // Three-byte UTF-8, right for 0x0800 to 0xFFFF: 0x4E00 becomes E4 B8 80.
      text += static_cast<char>(0xE0 | (next >> 12));
      text += static_cast<char>(0x80 | ((next >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (next & 0x3F));
    }
    fonts.request_glyphs(text);
    benchmark::DoNotOptimize(fonts.rebuild_if_needed());
  }
}
// The iteration count is fixed because the requested set grows each round, so the average depends
// on how many rounds run.
BENCHMARK(BM_FontAtlasGrowth)->Arg(1)->Arg(200)->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bf
