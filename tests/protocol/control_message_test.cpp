/*
 * Tests how control messages are built, written as JSON and read member by member. Nearly all
 * messages that are read pass through received(), so the readers see what the decoder keeps, which
 * may be less than the text held; the last test builds its values in code instead. A reader
 * answers a wrong type, a missing member or an unsuitable value with an empty result, without
 * converting or throwing.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "protocol/byte_sources.h"
#include "protocol/control_message.h"
#include "protocol/frame.h"

namespace bf {
namespace {

// Members are read the way they arrive: from text, through the decoder.
nlohmann::json received(const std::string& json) {
  // The decoder expects the kind byte, 1 for control, in front of the JSON text.
  auto value = decode_control(test::bytes_of("\x01" + json));
  // The ASSERT macros return without a value and so cannot be used here. The failure is recorded,
  // and the caller goes on with a null value, which has no members.
  EXPECT_TRUE(value.ok()) << json;
  return value.ok() ? *value : nlohmann::json();
}

TEST(BuildMessage, WireForms) {
  struct Case {
    nlohmann::json message;
    std::string wire;
  };
  const Case cases[] = {
      {build_hello("DESK-7-3fa8", "桌面"),
       R"({"peerId":"DESK-7-3fa8","peerName":"桌面","type":"hello"})"},
      {build_text_message("m-1", "line\nline"),
       R"({"messageId":"m-1","text":"line\nline","type":"textMessage"})"},
      {build_file_offer("t-1", "a b.jpg", 18446744073709551615u, "image/jpeg"),
       R"({"mimeType":"image/jpeg","name":"a b.jpg","size":18446744073709551615,"transferId":"t-1","type":"fileOffer"})"},
      {build_file_start("t-1", "x", 0, "application/octet-stream"),
       R"({"mimeType":"application/octet-stream","name":"x","size":0,"transferId":"t-1","type":"fileStart"})"},
      {build_transfer_message(wire::FILE_ACCEPT, "t-1"),
       R"({"transferId":"t-1","type":"fileAccept"})"},
      {build_transfer_message(wire::FILE_REJECT, "t-1"),
       R"({"transferId":"t-1","type":"fileReject"})"},
      {build_transfer_message(wire::FILE_END, "t-1"), R"({"transferId":"t-1","type":"fileEnd"})"},
      // Capabilities sort before the hello's other members, so the order stays canonical.
      {build_hello("DESK-7-3fa8", "桌面", std::vector<std::string_view>{"tls-1"}),
       R"({"caps":["tls-1"],"peerId":"DESK-7-3fa8","peerName":"桌面","type":"hello"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    // Each row is checked in both directions: the message must give exactly this text, and the
    // text must decode to an equal message. The second check also fails if the decoder drops a
    // member that a builder writes. The offer's size is the largest 64-bit value, which would not
    // survive a detour through a double or a signed integer.
    EXPECT_EQ(to_wire_json(c.message), c.wire);
    EXPECT_EQ(received(c.wire), c.message);
  }
}

// A capability list counts only when it is an array of short strings within bounds; anything
// else means none, as a hello without one does.
TEST(HelloCaps, OnlyAWellFormedListCounts) {
  const std::string many = [] {
    std::string list = "[";
    // Counting up to and including MAX_CAPS gives one entry too many, as in ["c0","c1",...]. Each
    // entry is short, so only the count can make the list invalid.
    for (std::size_t i = 0; i <= MAX_CAPS; ++i)
      list += (i ? ",\"c" : "\"c") + std::to_string(i) + "\"";
    return list + "]";
  }();
  struct Case {
    std::string caps;  // the member's JSON value; empty: no member
    std::vector<std::string> expected;
  };
  // One bad element voids the whole list: ["tls-1",1] gives no capabilities, not just "tls-1". An
  // unknown name such as "future-9" is well formed and is kept.
  const Case cases[] = {
      {"", {}},
      {R"(["tls-1"])", {"tls-1"}},
      {R"(["tls-1","future-9"])", {"tls-1", "future-9"}},
      {R"([])", {}},
      {R"("tls-1")", {}},
      {R"({"tls-1":true})", {}},
      {R"(["tls-1",1])", {}},
      {R"(["tls-1",["nested"]])", {}},
      {R"(["tls-1",null])", {}},
      {"[\"" + std::string(MAX_CAP_BYTES + 1, 'x') + "\"]", {}},
      {many, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caps);
    std::string hello = R"({"type":"hello","peerId":"A-1")";
    if (!c.caps.empty()) hello += R"(,"caps":)" + c.caps;
    hello += "}";
    const nlohmann::json message = received(hello);
    EXPECT_EQ(hello_caps(message), c.expected);
    // A bad list costs only the capabilities; the rest of the hello stays readable.
    EXPECT_EQ(text_member(message, wire::PEER_ID), "A-1");
  }
  // A later list replaces an earlier one, as any later duplicate member does.
  EXPECT_EQ(hello_caps(received(R"({"caps":["a"],"caps":["tls-1"]})")),
            std::vector<std::string>{"tls-1"});
}

TEST(MessageType, OnlyAStringTypeOfAnObject) {
  EXPECT_EQ(message_type(received(R"({"type":"hello"})")), "hello");
  EXPECT_EQ(message_type(received(R"({"type":"FileOffer"})")), "FileOffer");
  // An empty type is still a string, so it is returned and not treated as missing. Names are
  // neither checked against known types nor changed in case.
  EXPECT_EQ(message_type(received(R"({"type":""})")), "");
  for (const char* json : {R"({"type":1})", R"({"type":null})", R"({"Type":"hello"})",
                           R"(["type","hello"])", R"("hello")", "{}"}) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(message_type(received(json)).has_value());
  }
}

TEST(MemberReaders, Table) {
  struct Case {
    const char* json;  // the value of the member read
    // A text is a string that is not empty; this is the one way in which it differs from the
    // column before.
    std::optional<std::string> string;
    std::optional<std::string> text;
    std::optional<std::uint64_t> unsigned_value;
    std::optional<std::int64_t> signed_value;
    // Holds only for the literal true, so false, a missing member and a wrong type all look the
    // same to the caller.
    bool is_true;
  };
  const auto none = std::nullopt;
  // A number is given only where it fits the type asked for. 9223372036854775807 fits both,
  // 18446744073709551615 only the unsigned one, -5 only the signed one, and 18446744073709551616
  // neither. 1.0 and 1e3 are whole in value but written as floating point, so they are not
  // integers here. Digits in quotes stay a string.
  const Case cases[] = {
      {R"("abc")", "abc", "abc", none, none, false},
      {R"("")", "", none, none, none, false},
      {R"("12")", "12", "12", none, none, false},
      {"0", none, none, 0u, 0, false},
      {"-0", none, none, 0u, 0, false},
      {"42", none, none, 42u, 42, false},
      {"-5", none, none, none, -5, false},
      {"18446744073709551615", none, none, 18446744073709551615u, none, false},
      {"9223372036854775807", none, none, 9223372036854775807u, 9223372036854775807, false},
      {"-9223372036854775808", none, none, none, INT64_MIN, false},
      {"18446744073709551616", none, none, none, none, false},
      {"1.0", none, none, none, none, false},
      {"1e3", none, none, none, none, false},
      {"true", none, none, none, none, true},
      {"false", none, none, none, none, false},
      {"null", none, none, none, none, false},
      {"[1]", none, none, none, none, false},
      {R"({"m":1})", none, none, none, none, false},
  };
  // Any member the program reads; the decoder keeps no other.
  const char* m = wire::NAME;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto message = received(std::string(R"({"name":)") + c.json + "}");
    EXPECT_EQ(string_member(message, m), c.string);
    EXPECT_EQ(text_member(message, m), c.text);
    EXPECT_EQ(unsigned_member(message, m), c.unsigned_value);
    EXPECT_EQ(signed_member(message, m), c.signed_value);
    EXPECT_EQ(is_true_member(message, m), c.is_true);
  }
}

TEST(MemberReaders, MissingMemberAndNonObjects) {
  const char* m = wire::NAME;
  // Member names are matched by case, and a message that is an array, a string or a number must
  // read as having no members.
  for (const char* json : {"{}", R"({"Name":"x"})", "[1]", "\"name\"", "7"}) {
    SCOPED_TRACE(json);
    const auto message = received(json);
    EXPECT_FALSE(string_member(message, m).has_value());
    EXPECT_FALSE(text_member(message, m).has_value());
    EXPECT_FALSE(unsigned_member(message, m).has_value());
    EXPECT_FALSE(signed_member(message, m).has_value());
    EXPECT_FALSE(is_true_member(message, m));
  }
}

// Texts longer than any member the program reads are not kept, but their length still shows.
TEST(MemberReaders, LongStrings) {
  struct Case {
    std::size_t bytes;
    std::size_t limit;
    bool longer;
    bool kept;
  };
  // The limit itself is still allowed: 1024 bytes are not longer than 1024, but 1025 are. Being
  // longer and being kept are separate matters, as the second and third rows show. A text that was
  // dropped counts as longer even than SIZE_MAX, which no real length could exceed.
  const Case cases[] = {
      {1024, 1024, false, true},
      {1025, 1024, true, true},
      {MAX_KEPT_STRING_BYTES, 1024, true, true},
      {MAX_KEPT_STRING_BYTES + 1, 1024, true, false},
      {MAX_KEPT_STRING_BYTES + 1, SIZE_MAX, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto message = received(R"({"peerId":")" + std::string(c.bytes, 'x') + R"("})");
    EXPECT_EQ(is_member_longer_than(message, wire::PEER_ID, c.limit), c.longer);
    EXPECT_EQ(string_member(message, wire::PEER_ID).has_value(), c.kept);
  }
  // Only strings have a length here, so a number is not longer than even a limit of zero.
  EXPECT_FALSE(is_member_longer_than(received(R"({"peerId":7})"), wire::PEER_ID, 0));
}

TEST(MemberReaders, BuiltSignedValues) {
  // Values built in code (not parsed) are number_integer even when positive.
  const nlohmann::json message = {{"a", std::int64_t{7}}, {"b", std::int64_t{-7}}};
  // A signed 7 is accepted because it is not negative. The -7 must be refused, since a plain cast
  // would turn it into a huge unsigned value.
  EXPECT_EQ(unsigned_member(message, "a"), 7u);
  EXPECT_FALSE(unsigned_member(message, "b").has_value());
  EXPECT_EQ(signed_member(message, "b"), -7);
}

}  // namespace
}  // namespace bf
