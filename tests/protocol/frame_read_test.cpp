#include <gtest/gtest.h>

#include <cerrno>
#include <numeric>

#include "protocol/byte_sources.h"
#include "protocol/frame.h"

namespace bf {
namespace {

using test::bytes_of;
using test::raw_frame;
using test::ScriptedSource;

Bytes counting_bytes(std::size_t size) {
  Bytes out(size);
  std::iota(out.begin(), out.end(), std::uint8_t{0});
  return out;
}

TEST(BufferedReader, ShortAndInterruptedReadsAreContinued) {
  const Bytes stream = counting_bytes(20000);
  ScriptedSource source(stream, 1);
  source.interrupts_per_read = 1;
  BufferedReader reader(source);
  // Small reads served from the buffer, then one larger than the buffer.
  Bytes got(stream.size());
  ASSERT_TRUE(reader.read_exact(got.data(), 3).ok());
  ASSERT_TRUE(reader.read_exact(got.data() + 3, 5).ok());
  ASSERT_TRUE(reader.read_exact(got.data() + 8, got.size() - 8).ok());
  EXPECT_EQ(got, stream);
}

TEST(BufferedReader, LargeReadsBypassTheBuffer) {
  const Bytes stream = counting_bytes(70000);
  ScriptedSource source(stream);
  BufferedReader reader(source);
  Bytes head(10);
  ASSERT_TRUE(reader.read_exact(head.data(), head.size()).ok());
  EXPECT_EQ(source.largest_request, 8192u);
  Bytes rest(65536);
  ASSERT_TRUE(reader.read_exact(rest.data(), rest.size()).ok());
  // The first 8,182 bytes come from the buffer, the rest in one request into `rest`.
  EXPECT_EQ(source.largest_request, 65536u - (8192u - 10u));
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), stream.begin() + 10));
}

TEST(BufferedReader, EndOfStreamAndFailures) {
  {
    ScriptedSource source(bytes_of("abc"));
    BufferedReader reader(source);
    Bytes got(4);
    auto r = reader.read_exact(got.data(), got.size());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, unexpected_eof().text);
  }
  {
    ScriptedSource source(bytes_of("abc"));
    source.final_error = ECONNRESET;
    BufferedReader reader(source);
    Bytes got(4);
    auto r = reader.read_exact(got.data(), got.size());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ECONNRESET);
  }
}

struct ReadCase {
  const char* name;
  Bytes stream;
  bool ok;
  FrameErrorKind error;
};

TEST(ReadFrame, LengthsAndTruncation) {
  const Bytes largest(MAX_FRAME_PAYLOAD, 0x02);
  const ReadCase cases[] = {
      {"smallest", raw_frame(1, {0x01}), true, {}},
      {"largest", raw_frame(MAX_FRAME_PAYLOAD, largest), true, {}},
      {"zero length", raw_frame(0, bytes_of("\x01{}")), false, FrameErrorKind::InvalidFrame},
      {"one past the limit", raw_frame(MAX_FRAME_PAYLOAD + 1, {0x01}), false,
       FrameErrorKind::InvalidFrame},
      {"largest 32-bit length", raw_frame(0xFFFFFFFF, {}), false, FrameErrorKind::InvalidFrame},
      {"empty stream", {}, false, FrameErrorKind::Io},
      {"ends inside the length", {0x00, 0x00, 0x01}, false, FrameErrorKind::Io},
      {"ends inside the payload", raw_frame(5, bytes_of("\x01{}")), false, FrameErrorKind::Io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::size_t step : {std::size_t{1}, SIZE_MAX}) {
      if (step == 1 && c.stream.size() > 100000) continue;  // byte-wise 8 MiB adds nothing
      ScriptedSource source(c.stream, step);
      BufferedReader reader(source);
      Bytes payload;
      auto r = read_frame(reader, payload);
      ASSERT_EQ(r.ok(), c.ok);
      if (c.ok) {
        EXPECT_TRUE(
            std::equal(payload.begin(), payload.end(), c.stream.begin() + 4, c.stream.end()));
        continue;
      }
      EXPECT_EQ(r.error().kind, c.error);
      if (c.error == FrameErrorKind::Io) {
        EXPECT_EQ(r.error().text, unexpected_eof().text);
      }
      // A rejected length never reaches the allocator.
      if (c.error == FrameErrorKind::InvalidFrame) {
        EXPECT_EQ(payload.capacity(), 0u);
      }
    }
  }
}

TEST(ReadFrame, ConsecutiveFramesReuseOneBuffer) {
  Bytes stream = raw_frame(6, bytes_of("\x01[1,2]"));
  const Bytes second = raw_frame(2, Bytes{0x02, 0x00});
  stream.insert(stream.end(), second.begin(), second.end());
  ScriptedSource source(stream, 3);
  source.interrupts_per_read = 2;
  BufferedReader reader(source);
  Bytes payload;
  ASSERT_TRUE(read_frame(reader, payload).ok());
  EXPECT_EQ(payload, bytes_of("\x01[1,2]"));
  ASSERT_TRUE(read_frame(reader, payload).ok());
  EXPECT_EQ(payload, Bytes({0x02, 0x00}));
  // A stream that ends between frames is still an unexpected end.
  auto end = read_frame(reader, payload);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().kind, FrameErrorKind::Io);
}

TEST(ReadFrame, FailedReadIsIoWithTheSystemText) {
  ScriptedSource source(Bytes{0x00, 0x00});
  source.final_error = ECONNRESET;
  BufferedReader reader(source);
  Bytes payload;
  auto r = read_frame(reader, payload);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, FrameErrorKind::Io);
  EXPECT_EQ(r.error().text, "Connection reset by peer");
}

}  // namespace
}  // namespace bf
