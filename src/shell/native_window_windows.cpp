/*
 * Hands the window's Win32 handle to the platform layer, which needs no display.
 */
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_WIN32
#include <GLFW/glfw3native.h>

#include "platform/desktop.h"
#include "shell/native_window.h"

namespace bf {

void mark_native_panel_state(GLFWwindow* window) {
  set_win32_panel_state(glfwGetWin32Window(window));
}

}  // namespace bf
