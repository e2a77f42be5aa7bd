/*
 * Compares the encoders' output with the bytes expected on the wire. A frame is a four-byte
 * big-endian payload length followed by the payload, whose first byte is the kind in the control
 * and file data frames. Control frames go on with JSON text in one fixed form, file data frames
 * with the id length, the id and the data. Sizes are tried at the limit and one past it, and the
 * file data frames of the limits test are checked by decoding them again.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "protocol/byte_sources.h"
#include "protocol/control_message.h"
#include "protocol/frame.h"

namespace bf {
namespace {

using test::bytes_of;

// With 5 as the start, a control frame loses its length prefix and kind byte, and the JSON text is
// left. The start must not lie past the end.
std::string as_text(const Bytes& bytes, std::size_t from = 0) {
  return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
}

TEST(EncodeFrame, LengthLimits) {
  struct Case {
    std::size_t size;
    bool ok;
  };
  // An empty payload is refused with the same error as one that is too large, so callers cannot
  // tell the two apart by kind.
  const Case cases[] = {
      {0, false}, {1, true}, {MAX_FRAME_PAYLOAD, true}, {MAX_FRAME_PAYLOAD + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes payload(c.size, 0x5a);
    auto frame = encode_frame(payload);
    ASSERT_EQ(frame.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(frame.error().kind, FrameErrorKind::FrameTooLarge);
      EXPECT_EQ(frame.error().text, "数据帧过大");
      continue;
    }
    ASSERT_EQ(frame->size(), 4 + c.size);
    // The first byte is widened before its shift because a byte of 128 or more, promoted to int,
    // would overflow when shifted by 24. The others fit into an int.
    const std::uint32_t n =
        (std::uint32_t{(*frame)[0]} << 24) | ((*frame)[1] << 16) | ((*frame)[2] << 8) | (*frame)[3];
    EXPECT_EQ(n, c.size);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), frame->begin() + 4));
  }
}

TEST(EncodeFrame, BigEndianPrefix) {
  // The size 0x010203 is 66051 bytes, and its three low bytes all differ, so any mix-up in their
  // order shows.
  auto frame = encode_frame(Bytes(0x010203, 7));
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ((Bytes{frame->begin(), frame->begin() + 4}), (Bytes{0x00, 0x01, 0x02, 0x03}));
}

TEST(ControlFrame, HelloGoesOutWithSortedKeysWhateverTheBuildOrder) {
  const std::string want = R"({"peerId":"DESK-7-3fa8","peerName":"Desk","type":"hello"})";
  // By default nlohmann::json keeps members ordered by key, so the order of these assignments is
  // not kept.
  nlohmann::json reversed;
  reversed["type"] = "hello";
  reversed["peerName"] = "Desk";
  reversed["peerId"] = "DESK-7-3fa8";
  for (const auto& message : {build_hello("DESK-7-3fa8", "Desk"), reversed}) {
    auto frame = encode_control_frame(message);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame->size(), 4 + 1 + want.size());
    // The expected text has 57 bytes, so the length is 58 and fits into the last byte of the
    // prefix.
    EXPECT_EQ((*frame)[3], 1 + want.size());
    EXPECT_EQ((*frame)[4], static_cast<std::uint8_t>(FrameKind::Control));
    EXPECT_EQ(as_text(*frame, 5), want);
  }
}

TEST(ControlFrame, KeysSortByUnsignedBytes) {
  // 'Z' < 'a' < 'b' < "é" (0xC3 0xA9): a signed-char comparison would put "é" first.
  const nlohmann::json message = {{"b", 1}, {"\xc3\xa9", 2}, {"a", 3}, {"Z", 4}, {"ab", 5}};
  // A key that begins another comes first, so "a" goes before "ab", and "ab" before "b".
  EXPECT_EQ(to_wire_json(message), "{\"Z\":4,\"a\":3,\"ab\":5,\"b\":1,\"\xc3\xa9\":2}");
}

TEST(ControlFrame, OnlyTheEscapesJsonRequires) {
  struct Case {
    std::string text;
    std::string wire;
  };
  const Case cases[] = {
      {"tab\there", R"("tab\there")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\x1b", R"("\u001b")"},  // lowercase hex digits
      {"a/b", R"("a/b")"},
      {"\x7f", "\"\x7f\""},
      {"文件 ✓ 😀", "\"文件 ✓ 😀\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(to_wire_json(nlohmann::json(c.text)), c.wire);
  }
}

TEST(ControlFrame, IntegersAndNestingAreCompact) {
  // The size would come out as 18446744073709551616 if it were rounded to a double on the way.
  const nlohmann::json message = {{"size", std::numeric_limits<std::uint64_t>::max()},
                                  {"n", -5},
                                  {"list", {1, true, nullptr}},
                                  {"o", nlohmann::json::object()}};
  EXPECT_EQ(to_wire_json(message),
            R"({"list":[1,true,null],"n":-5,"o":{},"size":18446744073709551615})");
}

TEST(ControlFrame, SizeLimitCountsTheKindByte) {
  const std::string empty_message = R"({"text":""})";
  // The payload is the kind byte plus the JSON text. The empty message takes 11 bytes, which
  // leaves MAX_FRAME_PAYLOAD - 12 for the text; an 'x' needs no escape, so each adds exactly one
  // byte.
  const std::size_t fits = MAX_FRAME_PAYLOAD - 1 - empty_message.size();
  auto largest = encode_control_frame({{"text", std::string(fits, 'x')}});
  ASSERT_TRUE(largest.ok());
  EXPECT_EQ(largest->size(), 4 + MAX_FRAME_PAYLOAD);

  auto over = encode_control_frame({{"text", std::string(fits + 1, 'x')}});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, FrameErrorKind::FrameTooLarge);
}

TEST(ControlFrame, TextThatIsNotUtf8IsAnErrorNotAThrow) {
  const nlohmann::json message = {{"name", "bad\xff.txt"}, {"type", "fileOffer"}};
  auto frame = encode_control_frame(message);
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error().kind, FrameErrorKind::TextEncoding);
  // Writing the JSON alone does not fail: the bad byte becomes U+FFFD, the bytes EF BF BD. Its
  // output therefore does not tell that the name was damaged, and only the frame encoder reports
  // it.
  EXPECT_EQ(to_wire_json(message), "{\"name\":\"bad\xef\xbf\xbd.txt\",\"type\":\"fileOffer\"}");
}

TEST(FileDataFrame, Layout) {
  auto frame = encode_file_data_frame("id", bytes_of("xyz"));
  ASSERT_TRUE(frame.ok());
  // The length 8 is made up of 1 byte for the kind, 2 for the id length, 2 for the id and 3 for
  // the data.
  EXPECT_EQ(*frame, (Bytes{0, 0, 0, 8, 2, 0, 2, 'i', 'd', 'x', 'y', 'z'}));
}

TEST(FileDataFrame, Limits) {
  struct Case {
    const char* name;
    std::size_t id_size;
    std::size_t data_size;
    bool ok;
    FrameErrorKind error;
  };
  // 0xFFFF is the largest id length that two bytes can hold; 0x10000 would be cut to 0. The 3 in
  // the last rows stands for the kind byte and the id length, so 3 + 36 + data comes to exactly
  // MAX_FRAME_PAYLOAD and then to one more.
  const Case cases[] = {
      {"empty id and data", 0, 0, true, {}},
      {"longest id", 0xFFFF, 16, true, {}},
      {"id too long", 0x10000, 0, false, FrameErrorKind::InvalidFrame},
      {"largest frame", 36, MAX_FRAME_PAYLOAD - 3 - 36, true, {}},
      {"frame too large", 36, MAX_FRAME_PAYLOAD - 3 - 36 + 1, false, FrameErrorKind::FrameTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id(c.id_size, 'i');
    const Bytes data(c.data_size, 0xd7);
    auto frame = encode_file_data_frame(id, data);
    ASSERT_EQ(frame.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(frame.error().kind, c.error);
      continue;
    }
    // The decoder takes a payload, so the four-byte length prefix is cut off first. The chunk
    // points into the frame, which stays alive until the comparison is done.
    auto chunk = decode_file_data(std::span(*frame).subspan(4));
    ASSERT_TRUE(chunk.ok());
    EXPECT_EQ(chunk->transfer_id, id);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), chunk->data.begin(), chunk->data.end()));
  }
}

TEST(FrameErrorText, FixedTexts) {
  EXPECT_EQ(frame_error(FrameErrorKind::InvalidFrame).text, "无效的网络数据帧");
  EXPECT_EQ(frame_error(FrameErrorKind::FrameTooLarge).text, "数据帧过大");
  EXPECT_EQ(frame_error(FrameErrorKind::TextEncoding).text, "文本编码错误");
  EXPECT_EQ(frame_error(FrameErrorKind::MessageFormat).text, "消息格式错误");
  // An I/O error has no fixed text; the message it came with is passed on unchanged.
  const auto io = frame_io_error(IoError{104, "Connection reset by peer"});
  EXPECT_EQ(io.kind, FrameErrorKind::Io);
  EXPECT_EQ(io.text, "Connection reset by peer");
}

}  // namespace
}  // namespace bf
