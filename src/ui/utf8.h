#pragma once
// Walking the characters of texts that come from peers (names, file names, messages).
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace bf {

// Calls `visit(codepoint, byte_length)` for every character of `text`; a malformed sequence
// yields U+FFFD for its first byte (length 1) and decoding resumes at the next one.
template <class Visit>
void for_each_codepoint(std::string_view text, Visit&& visit) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    std::uint32_t c = *p;
    int extra = c < 0x80           ? 0
                : (c >> 5) == 0x6  ? 1
                : (c >> 4) == 0xE  ? 2
                : (c >> 3) == 0x1E ? 3
                                   : -1;
    if (extra < 0 || end - p <= extra) {
      visit(extra == 0 ? c : 0xFFFDu, std::size_t{1});
      ++p;
      continue;
    }
    std::uint32_t cp = extra == 0 ? c : c & (0x3Fu >> extra);
    bool valid = true;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    static constexpr std::uint32_t min_for_length[] = {0, 0x80, 0x800, 0x10000};
    if (!valid || cp < min_for_length[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      visit(0xFFFDu, std::size_t{1});
      ++p;
      continue;
    }
    visit(cp, static_cast<std::size_t>(extra + 1));
    p += extra + 1;
  }
}

}  // namespace bf
