// Draws the panel as the program does (GLFW window, OpenGL, the embedded fonts) in a series
// of scenes with made-up engine states, and saves each scene as a picture for people and
// tests to look at:
//   OUTPUT_DIR/scene-NAME.png  the window's 340 x 470 pixels
//   OUTPUT_DIR/scene-NAME.txt  "item LABEL MIN_X MIN_Y MAX_X MAX_Y" for every probed item,
//                              "tooltip TEXT" for every tooltip shown
// usage: bf_panel_scenes OUTPUT_DIR   (the language follows LANGUAGE, as in the program)
// Prints "done" when every scene is saved. Needs an X display; no engine, no network.
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <stb/stb_image_write.h>

#include <GLFW/glfw3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ui/item_probe.h"
#include "ui/panel.h"
#include "ui/panel_fonts.h"
#include "ui/panel_state.h"
#include "ui/ui_texts.h"

namespace bf {
namespace {

// Both sizes are used for the window, ImGui's display size, the viewport and the read-back. The
// window test repeats 340 and 470 as plain numbers, so a change here has to be made there too.
constexpr int WIDTH = 340;
constexpr int HEIGHT = 470;

// Serves the same state on every frame: set_up edits `snapshot` once, and commands and networking
// calls do nothing. Only set_status_text changes it afterwards, so a status the panel sets or
// clears shows in the next frame.
class SceneEngine : public PanelEngine {
 public:
  EngineSnapshot snapshot;
  EngineSnapshot copy_snapshot() override { return snapshot; }
  void send_command(EngineCommand) override {}
  void refresh_networking() override {}
  void stop_networking() override {}
  void set_status_text(std::string text) override { snapshot.status_text = std::move(text); }
};

// Requests to hide, close or redraw have no effect, because run_scene alone decides how many
// frames are drawn.
class SceneWindow : public PanelWindow {
 public:
  void set_visible(bool) override {}
  void close() override {}
  void request_frame_within(std::chrono::milliseconds) override {}
};

// `name` becomes part of both output file names, which the window test opens by name. `set_up`
// runs once, before the first frame.
struct Scene {
  std::string name;
  std::function<void(EngineSnapshot&, PanelState&)> set_up;
  std::string hover;  // label of the item the mouse rests on, or empty
};

Peer peer(std::string id, std::string name, PeerStatus status) {
  return Peer{std::move(id), std::move(name), status};
}

TransferRecord record(std::string id, std::string name, std::string direction, std::string state,
                      double progress = 0.0, std::string error = {}) {
  TransferRecord r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.direction = std::move(direction);
  r.state = std::move(state);
  r.progress = progress;
  r.error_message = std::move(error);
  return r;
}

// Derives any_connected from the list, so the two cannot disagree: one Connected peer beside one
// Connecting peer gives true, and an empty list gives false.
void connect(EngineSnapshot& frame, std::vector<Peer> peers) {
  frame.peers = std::move(peers);
  frame.any_connected = false;
  // `==` binds tighter than `|=`, so each peer's comparison is made first and then added to the
  // flag.
  for (const Peer& p : frame.peers) frame.any_connected |= p.status == PeerStatus::Connected;
}

// The window test compares the tooltip with its own copy of this text, so the two must stay
// identical.
const std::string FAILED_REASON = "连接已断开：Connection reset by peer";

// The ids given here end up in the item labels that the window test looks up: record "r1" is found
// as "name##record-r1" and peer "a" as "name##peer-a". Renaming an id breaks those lookups.
std::vector<Scene> scenes() {
  return {
      {"long-names",
       [](EngineSnapshot& frame, PanelState&) {
         connect(
             frame,
             {peer("a",
                   "Conference-Room-Projector-Third-Floor-East-Wing-Building-B-Spare-Unit-2024",
                   PeerStatus::Connected),
              peer("b", "张三的笔记本电脑（办公室靠窗的那一台，型号很长很长，还有一个很长的备注）",
                   PeerStatus::Connecting)});
         // Each record is in a different state, so the names have to make room for different texts
         // in the column beside them. The last name has no space at which it could be broken.
         frame.transfers = {
             record(
                 "r1",
                 "quarterly report for the board meeting - final final version (2) - reviewed.pdf",
                 "SENDING", "COMPLETED"),
             record("r2",
                    "二零二四年夏天在海边拍的全家福照片（高清原图，未压缩版本，请勿外传）.jpg",
                    "RECEIVING", "FAILED", 0.0, FAILED_REASON),
             record("r3",
                    "Supercalifragilisticexpialidocious_Supercalifragilisticexpialidocious_Again",
                    "RECEIVING", "WAITING"),
         };
       },
       ""},
      {"offer-and-text",
       [](EngineSnapshot& frame, PanelState&) {
         connect(frame, {peer("a", "Pixel 8", PeerStatus::Connected)});
         OfferView offer;
         offer.offer_key = "o1";
         offer.name =
             "VID_20240815_183012_holiday_at_the_beach_with_everyone_and_the_dog_4K_HDR.mp4";
         // 700 x 1024 x 1024 bytes, which is 700 MiB.
         offer.total_size = 734003200;
         frame.offers = {offer};
         // One message mixes Chinese, emoji, Thai, Devanagari and Latin, so a single line needs
         // glyphs from several scripts.
         frame.received_texts = {
             {"m1", "晚上好 😀👍🎉 สวัสดีครับ नमस्ते ✓ see you at 8", "Pixel 8 📱 of Somchai"}};
       },
       ""},
      {"transfer",
       [](EngineSnapshot& frame, PanelState& panel) {
         connect(frame, {peer("a", "Pixel 8", PeerStatus::Connected),
                         peer("b", "MacBook Air", PeerStatus::Connected)});
         // At 0.42 the bar is filled on the left and empty on the right. The window test samples a
         // pixel near each end and needs both parts to be there.
         frame.transfers = {record("t1", "holiday.mov", "SENDING", "TRANSFERRING", 0.42),
                            record("t2", "notes.txt", "RECEIVING", "COMPLETED")};
         panel.compose_open = true;
       },
       ""},
      {"settings",
       [](EngineSnapshot& frame, PanelState& panel) {
         connect(frame, {peer("a", "Pixel 8", PeerStatus::Connected)});
         frame.device_name = "DESK-7";
         panel.settings_open = true;
       },
       ""},
      {"failed-hovered",
       [](EngineSnapshot& frame, PanelState&) {
         connect(frame, {peer("a", "Pixel 8", PeerStatus::Connected)});
         // Only the first record carries an error. The mouse rests on its state label, and the
         // window test expects the reason as the one tooltip of this scene.
         frame.transfers = {
             record("f1", "IMG_0042.HEIC", "RECEIVING", "FAILED", 0.3, FAILED_REASON),
             record("f2", "notes.txt", "SENDING", "COMPLETED")};
       },
       "state##record-f1"},
      {"close-hovered", [](EngineSnapshot&, PanelState&) {}, "✕##close-panel"},
      {"no-chooser",
       [](EngineSnapshot& frame, PanelState&) {
         connect(frame, {peer("a", "Pixel 8", PeerStatus::Connected)});
         // tr runs when the scene is set up, not when the list is built.
         frame.status_text = tr(texts::NO_FILE_CHOOSER);
       },
       ""},
      {"nobody-found", [](EngineSnapshot& frame, PanelState&) { frame.nobody_found = true; }, ""},
  };
}

// Draws frames and saves the last one. It owns neither the window nor the probe, and it needs a
// current ImGui context with the OpenGL backend already started.
class SceneRenderer {
 public:
  SceneRenderer(GLFWwindow* window, ItemProbe& probe) : window_(window), probe_(probe) {}

  // Draws one frame into the back buffer and leaves it there without swapping, so that save can
  // read it.
  void frame(PanelState& panel, PanelClock::time_point now) {
    // A rebuilt atlas moves glyphs to new places, so the texture on the graphics card has to be
    // replaced before the frame is laid out. With the old texture, text would be drawn from the
    // wrong spots.
    if (panel.fonts.rebuild_if_needed()) {
      ImGui_ImplOpenGL3_DestroyFontsTexture();
      ImGui_ImplOpenGL3_CreateFontsTexture();
    }
    ImGuiIO& io = ImGui::GetIO();
    // No platform backend feeds ImGui here, so the size and the time step are set by hand. ImGui
    // needs both before NewFrame.
    io.DisplaySize = ImVec2(WIDTH, HEIGHT);
    io.DeltaTime = 1.0f / 60.0f;
    // Emptied before each frame, so that the probe describes only the last frame drawn, the one
    // that save stores.
    probe_.items.clear();
    probe_.tooltips.clear();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui::NewFrame();
    update(panel, now);
    ImGui::Render();
    glViewport(0, 0, WIDTH, HEIGHT);
    // The program's clear colour, which shows outside the panel's rounded corners.
    glClearColor(12.0f / 255.0f, 12.0f / 255.0f, 12.0f / 255.0f, 180.0f / 255.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  }

  // Call it once after the last frame: it swaps the buffers, and the back buffer's content is
  // undefined after that. Returns false when the PNG cannot be written.
  bool save(const std::filesystem::path& png) {
    std::vector<unsigned char> pixels(static_cast<std::size_t>(WIDTH) * HEIGHT * 4);
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, WIDTH, HEIGHT, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glfwSwapBuffers(window_);
    // OpenGL's rows run bottom-up; the picture's top-down, and opaque as the screen shows it.
    std::vector<unsigned char> picture(pixels.size());
    const std::size_t row = static_cast<std::size_t>(WIDTH) * 4;
    for (int y = 0; y < HEIGHT; ++y) {
      // The first picture row (y = 0) is copied from OpenGL's row 469, and the last (y = 469) from
      // row 0. Each row is 340 x 4 = 1360 bytes.
      std::copy_n(pixels.begin() + static_cast<std::ptrdiff_t>(row * (HEIGHT - 1 - y)), row,
                  picture.begin() + static_cast<std::ptrdiff_t>(row * y));
    }
    for (std::size_t i = 3; i < picture.size(); i += 4) picture[i] = 255;
    return stbi_write_png(png.c_str(), WIDTH, HEIGHT, 4, picture.data(), static_cast<int>(row)) !=
           0;
  }

 private:
  GLFWwindow* window_;
  ItemProbe& probe_;
};

// The label is written as it is, spaces included, with the four numbers after it. The window
// test's reader relies on this order, as it splits each line from the end.
void write_items(const ItemProbe& probe, const std::filesystem::path& path) {
  std::ofstream out(path);
  for (const ProbedItem& item : probe.items) {
    out << "item " << item.label << ' ' << item.min.x << ' ' << item.min.y << ' ' << item.max.x
        << ' ' << item.max.y << '\n';
  }
  for (const std::string& text : probe.tooltips) out << "tooltip " << text << '\n';
}

// Every scene gets its own ImGui context, probe and panel, so no open window, mouse position or
// scroll offset carries over from the scene before. Only the GLFW window and its OpenGL context
// are shared.
bool run_scene(GLFWwindow* window, const Scene& scene, const std::filesystem::path& dir) {
  ImGuiContext* context = ImGui::CreateContext();
  ItemProbe probe;
  ImGuiIO& io = ImGui::GetIO();
  // Without a file name ImGui neither loads nor saves window positions, so an earlier run cannot
  // shift the layout.
  io.IniFilename = nullptr;
  io.UserData = &probe;
  apply_panel_theme();
  bool saved = false;
  {
    // The inner block ends the life of the panel and the fonts before DestroyContext frees the
    // atlas that the fonts refer to.
    PanelFonts fonts(*io.Fonts);
    ImGui_ImplOpenGL3_Init(nullptr);
    SceneEngine engine;
    SceneWindow scene_window;
    TrayActionCell tray{0};
    PanelState panel(engine, scene_window, fonts, tray);
    scene.set_up(engine.snapshot, panel);

    SceneRenderer renderer(window, probe);
    // The clock starts at its epoch and moves 16 ms a frame, so the time given to the panel is the
    // same in every run: 96 ms after six frames, 144 ms after the three hover frames.
    PanelClock::time_point now{};
    // A few frames let the glyphs of new texts join the atlas and the layout settle.
    for (int i = 0; i < 6; ++i) renderer.frame(panel, now += std::chrono::milliseconds(16));
    if (!scene.hover.empty()) {
      // An item's place is known only once it has been drawn, hence the search after the first
      // frames. `item` points into the probe, which the next frame clears, so the position is
      // taken before that.
      if (const ProbedItem* item = probe.find(scene.hover)) {
        io.MousePos = ImVec2((item->min.x + item->max.x) / 2, (item->min.y + item->max.y) / 2);
      }
      // ImGui works out what the mouse is over from windows it already knows, so a tooltip needs
      // further frames after the move.
      for (int i = 0; i < 3; ++i) renderer.frame(panel, now += std::chrono::milliseconds(16));
    }
    saved = renderer.save(dir / ("scene-" + scene.name + ".png"));
    write_items(probe, dir / ("scene-" + scene.name + ".txt"));
    // The backend has to shut down while its context still exists.
    ImGui_ImplOpenGL3_Shutdown();
  }
  ImGui::DestroyContext(context);
  return saved;
}

}  // namespace
}  // namespace bf

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  // The directory must already exist, as nothing here creates it.
  const std::filesystem::path dir = argv[1];
  if (!glfwInit()) return 1;
  glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  GLFWwindow* window =
      glfwCreateWindow(bf::WIDTH, bf::HEIGHT, "Brackenfly scenes", nullptr, nullptr);
  if (window == nullptr) {
    glfwTerminate();
    return 1;
  }
  // The ImGui backend and the gl calls act on the current context, so this comes before any scene.
  glfwMakeContextCurrent(window);
  int failures = 0;
  // A failed scene is counted and the rest still run, so one bad picture does not hide the others.
  for (const bf::Scene& scene : bf::scenes()) {
    if (!bf::run_scene(window, scene, dir)) ++failures;
  }
  glfwDestroyWindow(window);
  glfwTerminate();
  // The window test reads one line of standard output and expects exactly this word, so nothing
  // else may be printed there first.
  if (failures == 0) std::puts("done");
  return failures == 0 ? 0 : 1;
}
