#include "manager/state/text_rules.h"

#include <cstdint>

namespace bf {

namespace {

// Decodes the scalar at `i` and its length in bytes. Texts from the network passed the codec's
// UTF-8 check, but the command line and the panel hand over whatever bytes they were given: a
// sequence cut short, a stray continuation byte or an undefined lead byte is one byte standing
// for U+FFFD (not white space), so the length never runs past the text.
std::uint32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
  auto b = static_cast<unsigned char>(text[i]);
  std::size_t wanted = b < 0x80             ? 1
                       : (b & 0xE0) == 0xC0 ? 2
                       : (b & 0xF0) == 0xE0 ? 3
                       : (b & 0xF8) == 0xF0 ? 4
                                            : 1;
  length = 1;
  if (wanted == 1) return b < 0x80 ? b : 0xFFFD;
  std::uint32_t c = b & (0xFFu >> (wanted + 1));
  for (std::size_t k = 1; k < wanted; ++k) {
    if (i + k >= text.size()) return 0xFFFD;
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (next & 0x3Fu);
  }
  length = wanted;
  return c;
}

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!is_white_space(decode_at(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    std::size_t length = 0;
    bool white = is_white_space(decode_at(text, i, length));
    i += length;
    if (!white) end = i;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) {
  return trim_white_space(text).empty();
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

bool is_sendable_text(std::string_view text) {
  return !is_blank(text) && scalar_count(text) <= MAX_TEXT_CHARS;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t length = b < 0x80             ? 1
                         : (b & 0xE0) == 0xC0 ? 2
                         : (b & 0xF0) == 0xE0 ? 3
                         : (b & 0xF8) == 0xF0 ? 4
                                              : 0;
    bool valid = length > 0 && i + length <= bytes.size();
    std::uint32_t c = length == 1 ? b : b & (0xFFu >> (length + 1));
    for (std::size_t k = 1; valid && k < length; ++k) {
      auto next = static_cast<unsigned char>(bytes[i + k]);
      valid = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3Fu);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8 either.
    valid = valid && !(length == 2 && c < 0x80) && !(length == 3 && c < 0x800) &&
            !(length == 4 && c < 0x10000) && !(c >= 0xD800 && c <= 0xDFFF) && c <= 0x10FFFF;
    if (valid) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace bf
