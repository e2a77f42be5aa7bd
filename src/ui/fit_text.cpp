#include "ui/fit_text.h"

#include <cfloat>
#include <vector>

#include "ui/utf8.h"

namespace bf {
namespace {

constexpr std::string_view ELLIPSIS = "…";

float width_of(const ImFont& font, std::string_view text) {
  return font.CalcTextSizeA(font.FontSize, FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x;
}

}  // namespace

FittedText fit_text(const ImFont& font, std::string_view text, float width) {
  // A name with a line break would spill into the next row: only its first line is drawn.
  const std::size_t line_end = text.find_first_of("\r\n");
  const bool broken = line_end != std::string_view::npos;
  const std::string_view line = text.substr(0, line_end);
  if (!broken && width_of(font, line) <= width) return {std::string(line), false};

  // Byte offsets where a character starts; a cut is made only at one of these.
  std::vector<std::size_t> starts;
  std::size_t offset = 0;
  for_each_codepoint(line, [&](std::uint32_t, std::size_t length) {
    starts.push_back(offset);
    offset += length;
  });
  starts.push_back(line.size());

  const float room = width - width_of(font, ELLIPSIS);
  if (room < 0.0f) return {std::string(), true};
  // The widths of the starts grow with their length: the longest that fits is found by
  // halving.
  std::size_t fits = 0;
  std::size_t too_long = starts.size();
  while (too_long - fits > 1) {
    const std::size_t middle = fits + (too_long - fits) / 2;
    if (width_of(font, line.substr(0, starts[middle])) <= room) {
      fits = middle;
    } else {
      too_long = middle;
    }
  }
  return {std::string(line.substr(0, starts[fits])) + std::string(ELLIPSIS), true};
}

}  // namespace bf
