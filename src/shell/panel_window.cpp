#include "shell/panel_window.h"

#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <GLFW/glfw3.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/desktop.h"
#include "shell/native_window.h"
#include "shell/window_icon.h"
#include "ui/panel.h"
#include "ui/panel_fonts.h"
#include "ui/panel_state.h"

namespace bf {
namespace {

constexpr int WINDOW_WIDTH = 340;
constexpr int WINDOW_HEIGHT = 470;
constexpr int WINDOW_Y = 48;
constexpr auto LONGEST_WAIT = std::chrono::milliseconds(500);
// After input the toolkit needs a frame or two to show its effect (a pressed button, a
// row that opens); those frames come at once instead of after the next timeout.
constexpr int FRAMES_AFTER_INPUT = 2;

std::string glfw_error_text() {
  const char* description = nullptr;
  glfwGetError(&description);
  return description != nullptr ? description : "unknown window system error";
}

class GlfwPanelWindow : public PanelWindow {
 public:
  explicit GlfwPanelWindow(GLFWwindow* window) : window_(window) {}

  void set_visible(bool visible) override {
    if (visible) {
      // A window manager drops the taskbar and stacking state when a window is withdrawn;
      // it is set again before every mapping.
      mark_panel_state();
      glfwShowWindow(window_);
    } else {
      glfwHideWindow(window_);
    }
    visible_ = visible;
  }
  void close() override { glfwSetWindowShouldClose(window_, GLFW_TRUE); }
  void request_frame_within(std::chrono::milliseconds delay) override {
    wait_ = std::min(wait_, delay);
  }

  void mark_panel_state() { mark_native_panel_state(window_); }
  bool visible() const { return visible_; }
  // The wait the last frame asked for; the next frame starts with the longest again.
  std::chrono::milliseconds take_wait() { return std::exchange(wait_, LONGEST_WAIT); }

 private:
  GLFWwindow* window_;
  bool visible_ = true;
  std::chrono::milliseconds wait_ = LONGEST_WAIT;
};

GLFWwindow* create_window() {
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHint(GLFW_FLOATING, GLFW_TRUE);
  glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, GLFW_TRUE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, "Brackenfly");
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "brackenfly");
  return glfwCreateWindow(WINDOW_WIDTH, WINDOW_HEIGHT, "Brackenfly", nullptr, nullptr);
}

// _NET_WM_ICON: what task switchers and window lists show for the panel.
void set_window_icon(GLFWwindow* window) {
  std::vector<GLFWimage> images;
  for (const auto& image : window_icon_images()) {
    // GLFW copies the pixels and never writes them; its struct is simply not const.
    images.push_back({image.size, image.size, const_cast<unsigned char*>(image.rgba.data())});
  }
  if (!images.empty()) glfwSetWindowIcon(window, static_cast<int>(images.size()), images.data());
}

void place_window(GLFWwindow* window) {
  std::optional<VideoMode> mode;
  if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
    if (const GLFWvidmode* video = glfwGetVideoMode(monitor)) {
      mode = VideoMode{video->width, video->height};
    }
  }
  glfwSetWindowPos(window, window_x_for(mode), WINDOW_Y);
}

void render(GLFWwindow* window) {
  int width = 0;
  int height = 0;
  glfwGetFramebufferSize(window, &width, &height);
  glViewport(0, 0, width, height);
  // Shows outside the panel's rounded corners.
  glClearColor(12.0f / 255.0f, 12.0f / 255.0f, 12.0f / 255.0f, 180.0f / 255.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window);
}

void run_frames(GLFWwindow* window, GlfwPanelWindow& panel_window, PanelState& panel) {
  int quick_frames = 0;
  bool shown = false;
  while (!glfwWindowShouldClose(window)) {
    if (panel.fonts.rebuild_if_needed()) {
      ImGui_ImplOpenGL3_DestroyFontsTexture();
      ImGui_ImplOpenGL3_CreateFontsTexture();
    }
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    update(panel, PanelClock::now());
    ImGui::Render();
    // Hidden, the panel keeps its frames (tray requests, copy expiry) but draws nothing:
    // some drivers block a swap on an unmapped window.
    if (panel_window.visible()) render(window);
    // Mapped once the first picture exists, so it never shows uninitialised content.
    if (!shown) {
      if (panel_window.visible()) glfwShowWindow(window);
      shown = true;
    }

    const auto wait = panel_window.take_wait();
    if (quick_frames > 0 || wait.count() == 0) {
      --quick_frames;
      glfwPollEvents();
      continue;
    }
    const auto before = std::chrono::steady_clock::now();
    glfwWaitEventsTimeout(std::chrono::duration<double>(wait).count());
    if (std::chrono::steady_clock::now() - before < wait * 9 / 10)
      quick_frames = FRAMES_AFTER_INPUT;
  }
}

}  // namespace

namespace {

// Guards `events_open`: whether the toolkit runs, so a wake from another thread never
// races with its start or its end.
std::mutex wake_mutex;
bool events_open = false;

void set_events_open(bool open) {
  std::scoped_lock lock(wake_mutex);
  events_open = open;
}

}  // namespace

void wake_panel_window() {
  std::scoped_lock lock(wake_mutex);
  if (events_open) glfwPostEmptyEvent();
}

Result<void, std::string> run_panel_window(PanelEngine& engine, TrayActionCell& tray) {
  if (!glfwInit()) return fail(glfw_error_text());
  GLFWwindow* window = create_window();
  if (window == nullptr) {
    std::string error = glfw_error_text();
    glfwTerminate();
    return fail(std::move(error));
  }
  GlfwPanelWindow panel_window(window);
  panel_window.mark_panel_state();
  set_window_icon(window);
  place_window(window);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  ImGuiContext* context = ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  apply_panel_theme();
  {
    PanelFonts fonts(*ImGui::GetIO().Fonts);
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init(nullptr);

    PanelState panel(engine, panel_window, fonts, tray);
    set_events_open(true);
    run_frames(window, panel_window, panel);
    set_events_open(false);
    on_exit(panel);

    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
  }
  ImGui::DestroyContext(context);
  glfwDestroyWindow(window);
  glfwTerminate();
  return {};
}

}  // namespace bf
