/*
 * Hands the X11 display and the window's X11 handle to the platform layer.
 */
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include "platform/desktop.h"
#include "shell/native_window.h"

namespace bf {

void mark_native_panel_state(GLFWwindow* window) {
  set_x11_panel_state(glfwGetX11Display(), glfwGetX11Window(window));
}

}  // namespace bf
