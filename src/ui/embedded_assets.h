#pragma once
// Files compiled into the executable at build time (see the embedding step in the build).
#include <cstddef>
#include <span>

namespace bf {

// Noto Sans CJK SC Regular, the Simplified Chinese face alone, as an OpenType file.
std::span<const unsigned char> embedded_cjk_font();
// DejaVu Sans: the symbols the Chinese face lacks (↻ ✕ ⚙ ▾ ...).
std::span<const unsigned char> embedded_symbol_font();

}  // namespace bf
