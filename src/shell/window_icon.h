#pragma once
// The window's icon: the tray icon's parachute at several sizes, as raw RGBA pixels compiled
// into the program.
#include <span>
#include <vector>

namespace bf {

struct IconImage {
  int size = 0;                         // width and height
  std::span<const unsigned char> rgba;  // size * size * 4 bytes, rows top to bottom
};

// Smallest first; empty if the embedded data is shorter than the sizes need.
std::vector<IconImage> window_icon_images();

}  // namespace bf
