#pragma once
// What GLFW has no hint for: the panel window kept out of the taskbar and above other
// windows, through the window system's own handle.
struct GLFWwindow;

namespace bf {

// Call before the window is shown (again): window managers and the taskbar read the state
// when a window appears.
void mark_native_panel_state(GLFWwindow* window);

}  // namespace bf
