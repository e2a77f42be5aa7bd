#include <nlohmann/json.hpp>
#include <string>

#include "protocol/frame.h"

namespace bf {

namespace {

// Frames are assembled with reserve + append: sizing the vector up front would zero every
// byte only to overwrite it, a second pass over each 64 KiB chunk.
void append_u32_be(Bytes& out, std::uint32_t value) {
  const std::uint8_t be[4] = {
      static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
      static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  out.insert(out.end(), be, be + 4);
}

template <class Range>
void append(Bytes& out, const Range& bytes) {
  const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.data());
  out.insert(out.end(), first, first + bytes.size());
}

// nlohmann's compact dump already matches the wire form byte for byte: members come from a
// std::map<std::string, ...> (memcmp order, i.e. ascending key bytes), only the escapes JSON
// requires are written, other control characters as lowercase \u00xx, and with ensure_ascii
// off the solidus and non-ASCII text pass through raw. The tests pin each of these.
// Its strict error handler throws on a string that is not UTF-8; that stays in here.
Result<std::string, FrameError> serialise(const nlohmann::json& value) {
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return fail(frame_error(FrameErrorKind::TextEncoding));
  }
}

}  // namespace

FrameError frame_error(FrameErrorKind kind) {
  switch (kind) {
    case FrameErrorKind::InvalidFrame:
      return {kind, "无效的网络数据帧"};
    case FrameErrorKind::FrameTooLarge:
      return {kind, "数据帧过大"};
    case FrameErrorKind::TextEncoding:
      return {kind, "文本编码错误"};
    case FrameErrorKind::MessageFormat:
      return {kind, "消息格式错误"};
    case FrameErrorKind::Io:
      break;
  }
  return {FrameErrorKind::Io, unexpected_eof().text};
}

FrameError frame_io_error(const IoError& e) {
  return {FrameErrorKind::Io, e.text};
}

Result<Bytes, FrameError> encode_frame(std::span<const std::uint8_t> payload) {
  if (payload.empty() || payload.size() > MAX_FRAME_PAYLOAD) {
    return fail(frame_error(FrameErrorKind::FrameTooLarge));
  }
  Bytes frame;
  frame.reserve(4 + payload.size());
  append_u32_be(frame, static_cast<std::uint32_t>(payload.size()));
  append(frame, payload);
  return frame;
}

Result<Bytes, FrameError> encode_control_frame(const nlohmann::json& message) {
  auto text = serialise(message);
  if (!text) return fail(text.error());
  // Kind byte plus text must fit: a text over MAX_FRAME_PAYLOAD - 1 bytes is too large.
  if (text->size() > MAX_FRAME_PAYLOAD - 1) {
    return fail(frame_error(FrameErrorKind::FrameTooLarge));
  }
  const std::size_t n = 1 + text->size();
  Bytes frame;
  frame.reserve(4 + n);
  append_u32_be(frame, static_cast<std::uint32_t>(n));
  frame.push_back(static_cast<std::uint8_t>(FrameKind::Control));
  append(frame, *text);
  return frame;
}

Result<Bytes, FrameError> encode_file_data_header(std::string_view transfer_id,
                                                  std::size_t data_size) {
  if (transfer_id.size() > 0xFFFF) return fail(frame_error(FrameErrorKind::InvalidFrame));
  if (data_size > MAX_FRAME_PAYLOAD - 3 - transfer_id.size() ||
      3 + transfer_id.size() > MAX_FRAME_PAYLOAD) {
    return fail(frame_error(FrameErrorKind::FrameTooLarge));
  }
  const std::size_t n = 3 + transfer_id.size() + data_size;
  Bytes header;
  header.reserve(4 + 3 + transfer_id.size());
  append_u32_be(header, static_cast<std::uint32_t>(n));
  header.push_back(static_cast<std::uint8_t>(FrameKind::FileData));
  header.push_back(static_cast<std::uint8_t>(transfer_id.size() >> 8));
  header.push_back(static_cast<std::uint8_t>(transfer_id.size()));
  append(header, transfer_id);
  return header;
}

Result<Bytes, FrameError> encode_file_data_frame(std::string_view transfer_id,
                                                 std::span<const std::uint8_t> data) {
  auto frame = encode_file_data_header(transfer_id, data.size());
  if (!frame) return frame;
  frame->reserve(frame->size() + data.size());
  append(*frame, data);
  return frame;
}

std::string to_wire_json(const nlohmann::json& value) {
  auto text = serialise(value);
  if (text) return std::move(text).value();
  // Only a string that is not UTF-8 gets here; encode_control_frame refuses such a message,
  // and this display/diagnostic form substitutes U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace bf
