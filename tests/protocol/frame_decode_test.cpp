/*
 * Feeds hand-written bytes to the two payload decoders and to the UTF-8 check. A control case is a
 * JSON body with the kind byte 1 put in front; a file data case is a whole payload starting with
 * kind byte 2. The four-byte length prefix of a frame belongs to neither. Failures are compared by
 * kind: bytes that are not UTF-8 give TextEncoding, while other faults give MessageFormat in a
 * control body and InvalidFrame in a file data payload.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "protocol/byte_sources.h"
#include "protocol/frame.h"

namespace bf {
namespace {

using test::bytes_of;

Result<nlohmann::json, FrameError> decode_body(const std::string& body) {
  // The body is a std::string so that a NUL inside it survives; a plain C string would end there.
  return decode_control(bytes_of("\x01" + body));
}

std::string nested_arrays(int depth) {
  // A depth of 2 gives [[]], so the depth is the number of arrays open at once.
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(DecodeControl, AcceptedBodies) {
  struct Case {
    std::string body;
    nlohmann::json want;
  };
  const Case cases[] = {
      {R"({"type":"hello"})", {{"type", "hello"}}},
      {" \t\r\n{\"type\":\"hello\"} \n", {{"type", "hello"}}},
      // Only what the program reads is kept: an array's elements never are.
      {"[1,2]", nlohmann::json::array()},
      {"\"just text\"", "just text"},
      {R"({"name":"照片.jpg"})", {{"name", "照片.jpg"}}},
      {R"({"text":"\u00e9\ud83d\ude00"})", {{"text", "é😀"}}},
      {R"({"type":"hello","extra":{"deep":[1,2,3]},"unknown":"x"})", {{"type", "hello"}}},
      {R"({"name":"a","name":{"b":1}})", nlohmann::json::object()},
      {R"({"name":{"b":1},"name":"a"})", {{"name", "a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto value = decode_body(c.body);
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*value, c.want);
  }
}

TEST(DecodeControl, RejectedBodies) {
  struct Case {
    const char* name;
    std::string body;
    FrameErrorKind want;
  };
  const Case cases[] = {
      {"empty body", "", FrameErrorKind::MessageFormat},
      {"white space only", "  ", FrameErrorKind::MessageFormat},
      {"second value", R"({"type":"hello"}{"type":"hello"})", FrameErrorKind::MessageFormat},
      {"trailing garbage", R"({"type":"hello"}x)", FrameErrorKind::MessageFormat},
      {"trailing NUL", std::string("{}\0", 3), FrameErrorKind::MessageFormat},
      {"byte-order mark", "\xEF\xBB\xBF{}", FrameErrorKind::MessageFormat},
      {"comment", "{} // note", FrameErrorKind::MessageFormat},
      {"unterminated", R"({"type":"hel)", FrameErrorKind::MessageFormat},
      {"lone surrogate escape", R"(["\ud800"])", FrameErrorKind::MessageFormat},
      {"raw control character in string", "[\"a\x01\"]", FrameErrorKind::MessageFormat},
      {"byte 0xFF", "{\"type\":\"\xff\"}", FrameErrorKind::TextEncoding},
      {"overlong slash", "{\"a\":\"\xc0\xaf\"}", FrameErrorKind::TextEncoding},
      {"UTF-8 surrogate", "[\"\xed\xa0\x80\"]", FrameErrorKind::TextEncoding},
      {"past U+10FFFF", "[\"\xf4\x90\x80\x80\"]", FrameErrorKind::TextEncoding},
      {"cut sequence at end", "[1]\xe6\x96", FrameErrorKind::TextEncoding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = decode_body(c.body);
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.error().kind, c.want);
  }
  auto kind_only = decode_control(Bytes{0x01});
  ASSERT_FALSE(kind_only.ok());
  EXPECT_EQ(kind_only.error().kind, FrameErrorKind::MessageFormat);
}

TEST(DecodeControl, NestingLimit) {
  // Objects and arrays count towards one limit of 128 levels. An object around 127 arrays just
  // fits, and one around 128 arrays is a level too deep.
  EXPECT_TRUE(decode_body(nested_arrays(128)).ok());
  EXPECT_TRUE(decode_body("{\"a\":" + nested_arrays(127) + "}").ok());
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(decode_body("[\"" + std::string(300, '[') + "\\\"{\"]").ok());

  // A million open brackets must come back as an ordinary error and not exhaust the stack.
  for (const auto& body :
       {nested_arrays(129), "{\"a\":" + nested_arrays(128) + "}", std::string(1000000, '[')}) {
    auto value = decode_body(body);
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.error().kind, FrameErrorKind::MessageFormat);
  }
}

TEST(DecodeFileData, Layouts) {
  struct Case {
    const char* name;
    Bytes payload;
    bool ok;
    // Compared only in rows where decoding fails; the others leave it at its default.
    FrameErrorKind error;
    std::string id;
    Bytes data;
  };
  // In the names, N is the payload size and L the id length, stored in two bytes after the kind.
  // {2, 0, 2, 'a', 'b', 9, 8} has L=2, so the id is "ab" and the data 9, 8. Below N=3 the length
  // is incomplete. With N=12 only 9 bytes follow the first three, too few for L=10. The bytes 1, 0
  // mean 256; read in the other order they would mean 1, and the row would wrongly pass.
  const Case cases[] = {
      {"N=3, L=0", {2, 0, 0}, true, {}, "", {}},
      {"id and data", {2, 0, 2, 'a', 'b', 9, 8}, true, {}, "ab", {9, 8}},
      {"id fills the payload", {2, 0, 1, 'x'}, true, {}, "x", {}},
      {"N=1", {2}, false, FrameErrorKind::InvalidFrame, "", {}},
      {"N=2", {2, 0}, false, FrameErrorKind::InvalidFrame, "", {}},
      {"L=10, N=12",
       {2, 0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       false,
       FrameErrorKind::InvalidFrame,
       "",
       {}},
      {"L=0x0100 read big-endian", {2, 1, 0, 'a'}, false, FrameErrorKind::InvalidFrame, "", {}},
      {"id not UTF-8", {2, 0, 2, 0xc3, 0x28, 1}, false, FrameErrorKind::TextEncoding, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result points into the payload, so the payload must outlive it; here the table keeps it
    // alive.
    auto chunk = decode_file_data(c.payload);
    ASSERT_EQ(chunk.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(chunk.error().kind, c.error);
      continue;
    }
    EXPECT_EQ(chunk->transfer_id, c.id);
    EXPECT_EQ(Bytes(chunk->data.begin(), chunk->data.end()), c.data);
    // The data is a view into the payload, not a copy.
    EXPECT_EQ(chunk->data.data(), c.payload.data() + 3 + c.id.size());
  }
}

TEST(Utf8, Boundaries) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The rows sit on both sides of the points where the encoded length changes and around the
  // surrogate range. The last two put a character across the eighth byte and a bad byte right
  // after it, where a check that takes eight ASCII bytes at a time could lose its place.
  const Case cases[] = {
      {"", true},
      {"plain ascii, longer than eight bytes", true},
      {"\x7f", true},
      {"\xc2\x80", true},           // U+0080
      {"\xc1\xbf", false},          // overlong U+007F
      {"\xdf\xbf", true},           // U+07FF
      {"\xe0\x9f\xbf", false},      // overlong U+07FF
      {"\xe0\xa0\x80", true},       // U+0800
      {"\xed\x9f\xbf", true},       // U+D7FF
      {"\xed\xbf\xbf", false},      // U+DFFF
      {"\xee\x80\x80", true},       // U+E000
      {"\xef\xbf\xbf", true},       // U+FFFF
      {"\xf0\x8f\xbf\xbf", false},  // overlong U+FFFF
      {"\xf0\x90\x80\x80", true},   // U+10000
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\x80", false},                  // lone continuation
      {"\xe6\x96\x87\xe6\x96", false},  // cut short
      {"\xe6\x28\x87", false},          // bad continuation
      {"abcdefg\xe6\x96\x87xyz1234567", true},
      {"abcdefgh\xff", false},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the bytes, so even invalid text gives a readable trace.
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

}  // namespace
}  // namespace bf
