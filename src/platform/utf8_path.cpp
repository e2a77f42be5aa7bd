/*
 * Turns UTF-8 text into a native path and back. Where path characters are one byte wide, the bytes
 * pass through unchanged and unchecked. Where they are wider, text is decoded to scalar values and
 * written as UTF-16 units, or the reverse, with U+FFFD standing in for whatever cannot be decoded.
 */
#include "platform/utf8_path.h"

#include <cstdint>
#include <type_traits>

namespace bf {

namespace {

using NativeChar = std::filesystem::path::value_type;
constexpr char32_t REPLACEMENT = 0xFFFD;

// The next scalar value of `text` at `i`; an invalid sequence yields U+FFFD for its first
// byte only, so the rest is read again.
[[maybe_unused]] char32_t next_scalar(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(text[at]); };
  std::uint8_t lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  // Bytes 80 to BF only continue a sequence, and C0 and C1 could only start overlong forms, so
  // they all get length 0.
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || i + length > text.size()) {
    ++i;
    return REPLACEMENT;
  }
  // Keeps the lead's payload bits, 0x0F for three bytes: E2 82 AC gives 2, then 0x82, then 0x20AC.
  char32_t value = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return REPLACEMENT;
    }
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  // Two-byte forms need no test here, as leads from C2 up already give at least 0x80.
  bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
  if (overlong || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++i;
    return REPLACEMENT;
  }
  i += length;
  return value;
}

// Checks nothing itself: the caller must have replaced lone surrogates and kept c within U+10FFFF.
[[maybe_unused]] void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

// Converted by hand rather than through u8string(): the library throws on a name that is
// not valid Unicode, and a lone surrogate is a legal Windows file name.
std::filesystem::path path_from_utf8(std::string_view text) {
  if constexpr (sizeof(NativeChar) == 1) {
    return std::filesystem::path(std::string(text));
  } else {
    std::filesystem::path::string_type wide;
    for (std::size_t i = 0; i < text.size();) {
      char32_t c = next_scalar(text, i);
      if (c >= 0x10000) {
        // The 20 bits left are split into two halves of ten: U+1F600 becomes 0xF600, then D83D and
        // DE00.
        c -= 0x10000;
        wide += static_cast<NativeChar>(0xD800 + (c >> 10));
        wide += static_cast<NativeChar>(0xDC00 + (c & 0x3FF));
      } else {
        wide += static_cast<NativeChar>(c);
      }
    }
    return std::filesystem::path(std::move(wide));
  }
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const auto& native = path.native();
  if constexpr (sizeof(NativeChar) == 1) {
    return std::string(native.begin(), native.end());
  } else {
    std::string out;
    for (std::size_t i = 0; i < native.size(); ++i) {
      char32_t c = static_cast<char16_t>(native[i]);
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < native.size() &&
          static_cast<char16_t>(native[i + 1]) >= 0xDC00 &&
          static_cast<char16_t>(native[i + 1]) <= 0xDFFF) {
        // The ++i also consumes the low half, so the loop does not meet it again as a lone
        // surrogate.
        c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(native[++i]) - 0xDC00);
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        // A half without its partner has no UTF-8 form, so converting the result back gives a
        // different name.
        c = REPLACEMENT;
      }
      append_utf8(out, c);
    }
    return out;
  }
}

}  // namespace bf
