#pragma once
#include <string_view>

namespace bf {

// Strict UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF). Peer bytes, file
// contents and environment values all pass through this one check.
bool is_valid_utf8(std::string_view text);

}  // namespace bf
