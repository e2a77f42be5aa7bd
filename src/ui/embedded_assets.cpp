#include "ui/embedded_assets.h"

// Defined by the generated assembler files that .incbin the font files.
extern "C" {
extern const unsigned char bf_cjk_font_begin[];
extern const unsigned char bf_cjk_font_end[];
extern const unsigned char bf_symbol_font_begin[];
extern const unsigned char bf_symbol_font_end[];
}

namespace bf {

std::span<const unsigned char> embedded_cjk_font() {
  return {bf_cjk_font_begin, static_cast<std::size_t>(bf_cjk_font_end - bf_cjk_font_begin)};
}

std::span<const unsigned char> embedded_symbol_font() {
  return {bf_symbol_font_begin,
          static_cast<std::size_t>(bf_symbol_font_end - bf_symbol_font_begin)};
}

}  // namespace bf
