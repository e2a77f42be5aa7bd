#pragma once
// Text rules shared by the engine: Unicode white space and character counts of UTF-8 text.
#include <cstddef>
#include <string>
#include <string_view>

namespace bf {

// Longest texts a peer may send and this side may send, in Unicode scalar values.
inline constexpr std::size_t MAX_TEXT_CHARS = 10000;

// Without white space (the Unicode White_Space property) at either end.
std::string_view trim_white_space(std::string_view text);
bool is_blank(std::string_view text);
// Unicode scalar values in valid UTF-8 text.
std::size_t scalar_count(std::string_view text);
// True when `text` has something besides white space and at most MAX_TEXT_CHARS characters.
bool is_sendable_text(std::string_view text);
// Bytes as UTF-8, every invalid sequence replaced by U+FFFD (local file names are bytes).
std::string utf8_lossy(std::string_view bytes);

}  // namespace bf
