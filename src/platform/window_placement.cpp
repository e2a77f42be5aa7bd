#include "platform/desktop.h"

namespace bf {

int window_x_for(std::optional<VideoMode> primary_monitor) {
  constexpr int kFallbackX = 924;
  if (!primary_monitor) return kFallbackX;
  const float width = static_cast<float>(primary_monitor->width);
  const float height = static_cast<float>(primary_monitor->height);
  if (!(width >= 800.0f && height >= 600.0f)) return kFallbackX;
  // The panel's 340-point width and a 16-point margin from the right edge.
  const float x = width - 340.0f - 16.0f;
  return static_cast<int>(x);
}

}  // namespace bf
