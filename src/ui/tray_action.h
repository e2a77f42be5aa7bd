#pragma once
// The one byte the tray thread hands to the panel: the last menu click not yet acted on.
#include <atomic>
#include <cstdint>

namespace bf {

enum class TrayAction : std::uint8_t { None = 0, TogglePanel = 1, Quit = 2 };

// The tray thread stores, the panel exchanges it with None once per frame; a click not yet
// taken is overwritten by the next one.
using TrayActionCell = std::atomic<std::uint8_t>;

}  // namespace bf
