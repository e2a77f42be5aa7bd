#include <string_view>

#include "protocol/frame.h"

namespace bf {

namespace {

constexpr int MAX_JSON_DEPTH = 128;

// Checks what the parser would get wrong or do slowly, in one pass before it runs:
// - nesting: counts [ and { outside strings. For well-formed JSON that is the true depth; for
//   anything else the parser fails anyway, so a wrong count cannot let bad input through. A
//   body of eight million '[' costs one pass and no allocation.
// - NUL: JSON text never holds a raw NUL, and nlohmann's lexer takes one for the end of input,
//   which would let "{}\0anything" through as a single value.
bool prescan_ok(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (c == '\0') return false;
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > MAX_JSON_DEPTH) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

Result<nlohmann::json, FrameError> decode_control(std::span<const std::uint8_t> payload) {
  const auto body = payload.empty() ? payload : payload.subspan(1);
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  if (!is_valid_utf8(text)) return fail(frame_error(FrameErrorKind::TextEncoding));
  if (!prescan_ok(text)) return fail(frame_error(FrameErrorKind::MessageFormat));
  // The parser would skip a leading byte-order mark; only white space may surround the value.
  if (text.starts_with("\xEF\xBB\xBF")) return fail(frame_error(FrameErrorKind::MessageFormat));
  try {
    auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false,
                                       /*ignore_comments=*/false);
    if (value.is_discarded()) return fail(frame_error(FrameErrorKind::MessageFormat));
    return value;
  } catch (const nlohmann::json::exception&) {
    return fail(frame_error(FrameErrorKind::MessageFormat));
  }
}

Result<FileChunk, FrameError> decode_file_data(std::span<const std::uint8_t> payload) {
  if (payload.size() < 3) return fail(frame_error(FrameErrorKind::InvalidFrame));
  const std::size_t id_length = (std::size_t{payload[1]} << 8) | payload[2];
  if (payload.size() < 3 + id_length) return fail(frame_error(FrameErrorKind::InvalidFrame));
  const std::string_view id(reinterpret_cast<const char*>(payload.data() + 3), id_length);
  if (!is_valid_utf8(id)) return fail(frame_error(FrameErrorKind::TextEncoding));
  return FileChunk{std::string(id), payload.subspan(3 + id_length)};
}

}  // namespace bf
