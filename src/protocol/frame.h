#pragma once
// Frames on a peer connection: a 4-byte big-endian length N, then N payload bytes whose
// first byte is the frame kind. Pure codec; the connection owns the socket and its locks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/io_error.h"
#include "platform/result.h"
#include "platform/utf8.h"

namespace bf {

inline constexpr std::uint32_t MAX_FRAME_PAYLOAD = 0x800000;  // 8,388,608
inline constexpr std::size_t FILE_CHUNK_SIZE = 65536;

enum class FrameKind : std::uint8_t { Control = 1, FileData = 2 };

enum class FrameErrorKind { InvalidFrame, FrameTooLarge, TextEncoding, MessageFormat, Io };

struct FrameError {
  FrameErrorKind kind;
  std::string text;  // the user-visible reason ("无效的网络数据帧", ...; for Io the system's text)
};
FrameError frame_error(FrameErrorKind kind);  // fixed text for every kind but Io
FrameError frame_io_error(const IoError& e);

using Bytes = std::vector<std::uint8_t>;

// Length prefix + payload in one buffer; FrameTooLarge for N == 0 or N > MAX_FRAME_PAYLOAD.
Result<Bytes, FrameError> encode_frame(std::span<const std::uint8_t> payload);
// Kind 1 + compact, key-sorted JSON of `message`, framed.
Result<Bytes, FrameError> encode_control_frame(const nlohmann::json& message);
// Kind 2 + id length + id + data, framed. InvalidFrame when the id exceeds 65,535 bytes.
Result<Bytes, FrameError> encode_file_data_frame(std::string_view transfer_id,
                                                 std::span<const std::uint8_t> data);
// Everything of that frame before its data: written together with the data bytes (one
// gathered write), the chunk itself is never copied into a frame buffer.
Result<Bytes, FrameError> encode_file_data_header(std::string_view transfer_id,
                                                  std::size_t data_size);

// The compact serialisation used on the wire (sorted keys, only the escapes JSON requires).
std::string to_wire_json(const nlohmann::json& value);

// A blocking source of bytes (a socket handle, or a buffer in tests).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `size` bytes; 0 means end of stream. EINTR is retried by the implementation.
  virtual Result<std::size_t, IoError> read_some(std::uint8_t* data, std::size_t size) = 0;
};

// Buffered reader (8 KiB unless told otherwise); reads larger than the buffer go straight into
// the caller's memory.
class BufferedReader {
 public:
  explicit BufferedReader(ByteSource& source, std::size_t capacity = 8192);
  // Exactly `size` bytes or an error (unexpected_eof when the stream ends first).
  Result<void, IoError> read_exact(std::uint8_t* data, std::size_t size);
  // The next `size` bytes in one piece inside the buffer, valid until the next read. Each read
  // from the source asks for all the free room, so one read can bring several frames, and
  // they are handed out where they landed. The buffer grows beyond its capacity only when it is
  // full of bytes that have arrived (never from `size` alone), and shrinks back at the next
  // read once what it holds fits again.
  Result<std::span<const std::uint8_t>, IoError> take(std::size_t size);
  // The next byte, left in place for the next read: waits for it when none is held.
  Result<std::uint8_t, IoError> peek();
  // The bytes that arrived past everything taken so far, handed over to whoever reads the
  // stream from here on (a TLS layer starting after a plain greeting) and no longer held.
  Bytes take_unread();

 private:
  void shrink_if_grown();

  ByteSource& source_;
  std::size_t capacity_;
  // Not zero-filled: a connection's read buffer takes memory only as bytes arrive in it, so
  // hundreds of quiet connections do not each hold a whole buffer.
  struct UnfilledBytes : std::allocator<std::uint8_t> {
    template <class U>
    struct rebind {
      using other = UnfilledBytes;
    };
    template <class U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
  };
  std::vector<std::uint8_t, UnfilledBytes> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Reads one length prefix: Io on a failed read, InvalidFrame for 0 or an oversized length.
Result<std::uint32_t, FrameError> read_frame_length(BufferedReader& reader);
// The payload buffer's first size; it doubles as more bytes arrive. A data frame (a 64 KiB chunk
// with its id) fits it.
inline constexpr std::size_t FRAME_BUFFER_FIRST_STEP = 128 * 1024;
// Reads `length` payload bytes into `payload`, growing it only as the bytes arrive.
Result<void, IoError> read_payload(BufferedReader& reader, std::uint32_t length, Bytes& payload);
// Gives back the memory of a buffer that a large frame grew beyond the first step.
void release_large_payload(Bytes& payload);
// Reads one whole frame into `payload` (never allocated before the length check).
Result<void, FrameError> read_frame(BufferedReader& reader, Bytes& payload);
// Reads one whole frame and gives its payload where it lies in the reader's buffer, valid
// until the next read: no copy of a data chunk on the way in.
Result<std::span<const std::uint8_t>, FrameError> take_frame(BufferedReader& reader);

// A string member longer than this is not kept: no member the program reads may be longer (a
// text of 10,000 characters takes at most 40,000 bytes), and it stands in the decoded message
// as too_long_marker(), which every member reader takes for absent.
inline constexpr std::size_t MAX_KEPT_STRING_BYTES = 65536;
nlohmann::json too_long_marker();

// Takes the whole payload (byte 0, the kind, is skipped) and parses the body, bytes 1..N-1:
// UTF-8 check, exactly one JSON value, depth <= 128. Only what the program reads is kept: the
// catalogue's members of a top-level object with values that are not containers (an array
// decodes to an empty array, an object to its kept members, a lone value to itself).
Result<nlohmann::json, FrameError> decode_control(std::span<const std::uint8_t> payload);

struct FileChunk {
  std::string transfer_id;
  std::span<const std::uint8_t> data;  // points into the payload
};
// Takes the whole payload, kind byte included.
Result<FileChunk, FrameError> decode_file_data(std::span<const std::uint8_t> payload);

}  // namespace bf
