#pragma once
// The tray icon's picture: a 128 x 128 RGBA PNG of a parachute, compiled into the program.
#include <span>

namespace bf {

std::span<const unsigned char> embedded_tray_icon_png();

}  // namespace bf
