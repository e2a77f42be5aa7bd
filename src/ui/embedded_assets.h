#pragma once
// Files compiled into the executable at build time (see the embedding step in the build).
#include <cstddef>
#include <span>

namespace bf {

// Noto Sans CJK SC Regular, the Simplified Chinese face alone, as an OpenType file.
std::span<const unsigned char> embedded_cjk_font();
// Noto Sans CJK SC Bold, cut down to the characters of the panel's fixed texts.
std::span<const unsigned char> embedded_cjk_bold_font();
// DejaVu Sans: the symbols the Chinese face lacks (↻ ✕ ⚙ ▾ ...).
std::span<const unsigned char> embedded_symbol_font();
// Noto Sans Thai and Noto Sans Devanagari, whole.
std::span<const unsigned char> embedded_thai_font();
std::span<const unsigned char> embedded_devanagari_font();
// Symbola's emoji and pictographs (outlines, drawn in the text colour).
std::span<const unsigned char> embedded_emoji_font();

}  // namespace bf
