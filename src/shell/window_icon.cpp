#include "shell/window_icon.h"

#include <cstddef>

// Defined by the generated assembler file that .incbin's the drawn pixels.
extern "C" {
extern const unsigned char bf_window_icon_begin[];
extern const unsigned char bf_window_icon_end[];
}

namespace bf {

std::vector<IconImage> window_icon_images() {
  // The sizes the build drew, in its order (given by the build file).
  constexpr int SIZES[] = {BF_WINDOW_ICON_SIZES};
  std::span<const unsigned char> data(
      bf_window_icon_begin, static_cast<std::size_t>(bf_window_icon_end - bf_window_icon_begin));
  std::vector<IconImage> images;
  for (int size : SIZES) {
    const auto bytes = static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4;
    if (data.size() < bytes) return {};
    images.push_back({size, data.first(bytes)});
    data = data.subspan(bytes);
  }
  return images;
}

}  // namespace bf
