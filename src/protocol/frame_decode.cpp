#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/control_message.h"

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

// Builds the decoded message from the parser's events, keeping only what the program reads:
// the catalogue's members of a top-level object whose values are not containers, and the
// hello's capability list (an array of short strings, bounded). Everything else (unknown
// members, arrays, nested objects) is checked by the parser and then dropped as it goes by, so
// a large frame never becomes a large tree. A member whose value is a container counts as
// absent, as a member of the wrong type does; a capability list that breaks its bounds is kept
// as null, which reads as none.
class KeptMembers {
 public:
  using json = nlohmann::json;

  bool null() { return keep(json(nullptr)); }
  bool boolean(bool value) { return keep(json(value)); }
  bool number_integer(json::number_integer_t value) { return keep(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return keep(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t&) { return keep(json(value)); }
  bool string(json::string_t& value) {
    if (in_caps_ && depth_ == 2) return add_cap(value);
    if (depth_ > 1 || (depth_ == 1 && !key_)) return true;
    if (value.size() > MAX_KEPT_STRING_BYTES) return keep(too_long_marker());
    return keep(json(std::move(value)));
  }
  bool binary(json::binary_t&) { return false; }  // not part of JSON text
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool key(json::string_t& name) {
    if (depth_ == 1 && is_read_member(name)) key_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  json take() { return std::move(result_); }

 private:
  static bool is_read_member(std::string_view name) {
    for (const char* member :
         {wire::TYPE, wire::PEER_ID, wire::PEER_NAME, wire::MESSAGE_ID, wire::TEXT,
          wire::TRANSFER_ID, wire::NAME, wire::SIZE, wire::MIME_TYPE, wire::GROUP_ID,
          wire::IS_LIVE_PHOTO, wire::GROUP_PART, wire::GROUP_PART_COUNT, wire::CAPS,
          wire::MODIFIED_AT, wire::SHA256}) {
      if (name == member) return true;
    }
    return false;
  }

  bool open(json::value_t type) {
    if (++depth_ > MAX_JSON_DEPTH) return false;
    if (in_caps_) {
      caps_bad_ = true;
      return true;
    }
    if (depth_ == 2 && key_ && *key_ == wire::CAPS && type == json::value_t::array) {
      in_caps_ = true;
      caps_bad_ = false;
      caps_ = json::array();
      key_.reset();
      return true;
    }
    if (depth_ == 1) {
      result_ = json(type);
    } else if (depth_ == 2 && key_) {
      // A later duplicate replaces an earlier member, here with a value that counts as absent.
      result_.erase(*key_);
      key_.reset();
    }
    return true;
  }
  bool close() {
    if (in_caps_ && depth_ == 2) {
      result_[wire::CAPS] = caps_bad_ ? json(nullptr) : std::move(caps_);
      in_caps_ = false;
    }
    --depth_;
    return true;
  }
  bool add_cap(const json::string_t& value) {
    if (value.size() > MAX_CAP_BYTES || caps_.size() >= MAX_CAPS) {
      caps_bad_ = true;
    } else {
      caps_.push_back(value);
    }
    return true;
  }
  bool keep(json value) {
    if (in_caps_) {
      // Anything but a string inside the list spoils it.
      caps_bad_ = true;
      return true;
    }
    if (depth_ == 0) {
      result_ = std::move(value);
    } else if (depth_ == 1 && key_) {
      result_[*key_] = std::move(value);
      key_.reset();
    }
    return true;
  }

  int depth_ = 0;
  std::optional<std::string> key_;  // the top-level member whose value comes next, when read
  json result_;
  // Inside the top-level capability list: what it holds so far, and whether it broke a bound.
  bool in_caps_ = false;
  bool caps_bad_ = false;
  json caps_;
};

}  // namespace

nlohmann::json too_long_marker() {
  return nlohmann::json::binary({});
}

Result<nlohmann::json, FrameError> decode_control(std::span<const std::uint8_t> payload) {
  const auto body = payload.empty() ? payload : payload.subspan(1);
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  if (!is_valid_utf8(text)) return fail(frame_error(FrameErrorKind::TextEncoding));
  if (!prescan_ok(text)) return fail(frame_error(FrameErrorKind::MessageFormat));
  // The parser would skip a leading byte-order mark; only white space may surround the value.
  if (text.starts_with("\xEF\xBB\xBF")) return fail(frame_error(FrameErrorKind::MessageFormat));
  try {
    KeptMembers kept;
    const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &kept,
                                                  nlohmann::json::input_format_t::json,
                                                  /*strict=*/true, /*ignore_comments=*/false);
    if (!parsed) return fail(frame_error(FrameErrorKind::MessageFormat));
    return kept.take();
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
