#pragma once
// Cutting one-line texts (names from peers, file names) to the space a row has for them.
#include <string>
#include <string_view>

#include <imgui.h>

namespace bf {

struct FittedText {
  std::string text;  // what to draw
  bool cut = false;  // true when `text` is a shortened form ending in "…"
};

// `text` as one line no wider than `width` points in `font`: the text itself when it fits,
// else its longest start that fits together with "…", cut between two characters (never
// inside a UTF-8 sequence). A line break ends the line there, as a cut. When not even "…"
// fits, the result is empty.
FittedText fit_text(const ImFont& font, std::string_view text, float width);

}  // namespace bf
