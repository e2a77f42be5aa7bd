#include "ui/utf8.h"

namespace bf {

std::string_view trim_white_space(std::string_view text) {
  // Byte range from the first to the end of the last character that is not white space.
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t offset = 0;
  for_each_codepoint(text, [&](std::uint32_t c, std::size_t length) {
    if (!is_unicode_white_space(c)) {
      if (begin == text.size()) begin = offset;
      end = offset + length;
    }
    offset += length;
  });
  return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

}  // namespace bf
