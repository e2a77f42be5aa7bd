#include "shell/tray_icon.h"

#include <cstddef>

// Defined by the generated assembler file that .incbin's the drawn icon.
extern "C" {
extern const unsigned char bf_tray_icon_begin[];
extern const unsigned char bf_tray_icon_end[];
}

namespace bf {

std::span<const unsigned char> embedded_tray_icon_png() {
  return {bf_tray_icon_begin, static_cast<std::size_t>(bf_tray_icon_end - bf_tray_icon_begin)};
}

}  // namespace bf
