/*
 * Gives the rest of the program read-only views of the font files linked into the executable. Each
 * function passes the two symbols around its file to one helper, which turns them into a pointer
 * and a length; no bytes are copied.
 */
#include "ui/embedded_assets.h"

// Defined by the generated assembler files that .incbin the font files: each file lies
// between NAME_begin and NAME_end.
extern "C" {
// Declared as arrays, so that the name itself gives the symbol's address. As a pointer, the font's
// first bytes would be read as an address.
extern const unsigned char bf_cjk_font_begin[], bf_cjk_font_end[];
extern const unsigned char bf_cjk_bold_font_begin[], bf_cjk_bold_font_end[];
extern const unsigned char bf_symbol_font_begin[], bf_symbol_font_end[];
extern const unsigned char bf_thai_font_begin[], bf_thai_font_end[];
extern const unsigned char bf_devanagari_font_begin[], bf_devanagari_font_end[];
extern const unsigned char bf_emoji_font_begin[], bf_emoji_font_end[];
}

namespace bf {
namespace {

// `end` is one past the last byte, so the difference is the exact size.
std::span<const unsigned char> between(const unsigned char* begin, const unsigned char* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace

std::span<const unsigned char> embedded_cjk_font() {
  return between(bf_cjk_font_begin, bf_cjk_font_end);
}
std::span<const unsigned char> embedded_cjk_bold_font() {
  return between(bf_cjk_bold_font_begin, bf_cjk_bold_font_end);
}
std::span<const unsigned char> embedded_symbol_font() {
  return between(bf_symbol_font_begin, bf_symbol_font_end);
}
std::span<const unsigned char> embedded_thai_font() {
  return between(bf_thai_font_begin, bf_thai_font_end);
}
std::span<const unsigned char> embedded_devanagari_font() {
  return between(bf_devanagari_font_begin, bf_devanagari_font_end);
}
std::span<const unsigned char> embedded_emoji_font() {
  return between(bf_emoji_font_begin, bf_emoji_font_end);
}

}  // namespace bf
