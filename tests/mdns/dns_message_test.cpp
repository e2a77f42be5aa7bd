/*
 * Checks the DNS message codec from both sides: messages built in memory are encoded and decoded
 * again, and packets spelled out byte by byte go straight to the decoder. header() gives the fixed
 * twelve bytes and cat() joins a body to them, so the first body byte is at offset 12 and the
 * compression pointers count from there. Accepted near-twins of some refused packets show where a
 * limit lies.
 */
#include "mdns/dns_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bf::mdns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Dereferences the result unchecked, so the text must be one that parse_name accepts.
DnsName name(const std::string& text) {
  return *parse_name(text);
}

// ID 0 and flags 0x8400, then the four counts, high byte first. The counts are whatever the caller
// claims and need not match the body that follows.
Bytes header(std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0) {
  return {0,
          0,
          0x84,
          0,
          static_cast<std::uint8_t>(qd >> 8),
          static_cast<std::uint8_t>(qd),
          static_cast<std::uint8_t>(an >> 8),
          static_cast<std::uint8_t>(an),
          static_cast<std::uint8_t>(ns >> 8),
          static_cast<std::uint8_t>(ns),
          static_cast<std::uint8_t>(ar >> 8),
          static_cast<std::uint8_t>(ar)};
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

DnsMessage sample() {
  DnsMessage m;
  m.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
  auto service = name("_brackenfly._tcp.local.");
  // The escaped dot keeps Desk.7-3fa8 as one label, while the host name below splits at the same
  // dot into Desk and 7-3fa8.
  auto full = name("Desk\\.7-3fa8._brackenfly._tcp.local.");
  auto host = name("Desk.7-3fa8.local.");
  m.questions.push_back(DnsQuestion{service, rr_type::PTR, CLASS_IN, true});
  m.answers.push_back(DnsRecord{service, rr_type::PTR, CLASS_IN, false, 4500, PtrData{full}});
  m.answers.push_back(
      DnsRecord{full, rr_type::SRV, CLASS_IN, true, 120, SrvData{0, 0, 40123, host}});
  // An empty string and one of 255 bytes are the two ends of what a one-byte length can hold.
  m.answers.push_back(DnsRecord{full, rr_type::TXT, CLASS_IN, true, 4500,
                                TxtData{{"peerName=Desk.7", "", std::string(255, 'x')}}});
  m.additionals.push_back(DnsRecord{host, rr_type::A, CLASS_IN, true, 120, AData{{10, 77, 0, 1}}});
  m.additionals.push_back(
      DnsRecord{host, rr_type::AAAA, CLASS_IN, true, 120, RawData{Bytes(16, 0xfe)}});
  return m;
}

void expect_same_records(const std::vector<DnsRecord>& a, const std::vector<DnsRecord>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].name, b[i].name);
    EXPECT_EQ(a[i].type, b[i].type);
    EXPECT_EQ(a[i].cache_flush, b[i].cache_flush);
    EXPECT_EQ(a[i].ttl, b[i].ttl);
    EXPECT_EQ(a[i].data, b[i].data);
  }
}

TEST(DnsMessage, RoundTripsEveryRecordKindAndCompressesNames) {
  DnsMessage m = sample();
  auto bytes = encode_message(m);
  ASSERT_TRUE(bytes.ok());
  auto back = decode_message(*bytes);
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(back->flags, m.flags);
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_EQ(back->questions[0].name, m.questions[0].name);
  EXPECT_TRUE(back->questions[0].unicast_response);
  expect_same_records(back->answers, m.answers);
  expect_same_records(back->additionals, m.additionals);

  // "_brackenfly._tcp.local" is spelled once; the instance and host names point back.
  std::string text(bytes->begin(), bytes->end());
  EXPECT_EQ(text.find("_brackenfly"), text.rfind("_brackenfly"));
  EXPECT_EQ(text.find("Desk.7-3fa8"), text.rfind("Desk.7-3fa8"));
}

TEST(DnsMessage, EncodingRejectsNamesAndStringsBeyondTheirLimits) {
  struct Case {
    const char* what;
    DnsRecord record;
  };
  // Built from labels directly, because parse_name would refuse this text before the encoder saw
  // it.
  DnsName long_label{{std::string(64, 'a'), "local"}};
  DnsName long_name;
  // Each label is within its own limit, but five take 5 * 64 bytes plus the closing zero, 321 in
  // all.
  for (int i = 0; i < 5; ++i) long_name.labels.push_back(std::string(63, 'b'));
  std::vector<Case> cases = {
      {"label over 63", DnsRecord{long_label, rr_type::A, CLASS_IN, false, 1, AData{}}},
      {"name over 255", DnsRecord{long_name, rr_type::A, CLASS_IN, false, 1, AData{}}},
      {"TXT string over 255", DnsRecord{name("a.local"), rr_type::TXT, CLASS_IN, false, 1,
                                        TxtData{{std::string(256, 'c')}}}},
      {"SRV target label over 63",
       DnsRecord{name("a.local"), rr_type::SRV, CLASS_IN, false, 1, SrvData{0, 0, 1, long_label}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DnsMessage m;
    m.answers.push_back(c.record);
    EXPECT_FALSE(encode_message(m).ok());
  }
}

TEST(DnsMessage, DecodingRejectsHostileMessagesWithoutReadingPastThem) {
  // An A record after its name: type 1, class 1, TTL 120, four data bytes. A single 0 in front,
  // the root name, completes it.
  const Bytes a_tail = {0, 1, 0, 1, 0, 0, 0, 120, 0, 4, 10, 0, 0, 1};
  // Question k is a pointer to question k-1; the first is "x". The 18th name takes 17 hops.
  Bytes deep_chain = header(18, 0);
  std::size_t previous = deep_chain.size();
  deep_chain.insert(deep_chain.end(), {1, 'x', 0, 0, 1, 0, 1});
  for (int i = 1; i < 18; ++i) {
    std::size_t here = deep_chain.size();
    // The top two bits mark a pointer and the rest is the offset: question 1, at 19, holds 0xC0
    // 12, and question 2, at 25, holds 0xC0 19.
    deep_chain.insert(deep_chain.end(), {static_cast<std::uint8_t>(0xC0 | (previous >> 8)),
                                         static_cast<std::uint8_t>(previous & 0xFF), 0, 1, 0, 1});
    previous = here;
  }
  Bytes sixteen_hops = deep_chain;
  // Drops the last question, two pointer bytes plus type and class, and the next line lowers the
  // count to match. The longest chain left is 16 hops, which must pass so that the refusal of
  // deep_chain rests on the 17th.
  sixteen_hops.resize(sixteen_hops.size() - 6);
  sixteen_hops[5] = 17;
  ASSERT_TRUE(decode_message(sixteen_hops).ok());
  Bytes long_name = header(1, 0);
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'n');
  }
  long_name.insert(long_name.end(), {0, 0, 1, 0, 1});

  struct Case {
    const char* what;
    Bytes bytes;
  };
  // The PTR case has its whole name inside the packet, but the record gives it only 2 of the 3
  // bytes, so a check against the packet's end alone would not catch it. SRV needs 6 bytes for its
  // fixed fields and gets 4.
  std::vector<Case> cases = {
      {"empty", {}},
      {"short header", {0, 0, 0x84, 0, 0, 1}},
      {"pointer to itself", cat(header(1, 0), {0xC0, 12, 0, 1, 0, 1})},
      {"pointer loop", cat(header(1, 0), {1, 'a', 0xC0, 12, 0, 1, 0, 1})},
      {"forward pointer", cat(header(1, 0), {0xC0, 16, 0, 1, 0, 1, 1, 'a', 0})},
      {"pointer past the end", cat(header(1, 0), {0xC0, 200, 0, 1, 0, 1})},
      {"pointer cut in half", cat(header(1, 0), {0xC0})},
      {"too many pointer hops", deep_chain},
      {"label length 64", cat(header(1, 0), {64, 'a', 0, 0, 1, 0, 1})},
      {"reserved label type", cat(header(1, 0), {0x80, 'a', 0, 0, 1, 0, 1})},
      {"label past the end", cat(header(1, 0), {10, 'a', 'b'})},
      {"name over 255 bytes", long_name},
      {"question cut short", cat(header(1, 0), {0, 0, 1})},
      {"record header cut short", cat(header(0, 1), {0, 0, 1, 0, 1, 0, 0})},
      {"record data past the end", cat(header(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 120, 0, 9, 1})},
      {"A data of 3 bytes", cat(header(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 120, 0, 3, 1, 2, 3})},
      {"TXT string past its data", cat(header(0, 1), {0, 0, 16, 0, 1, 0, 0, 0, 120, 0, 2, 5, 'a'})},
      {"PTR name longer than its data",
       cat(header(0, 1), {0, 0, 12, 0, 1, 0, 0, 0, 120, 0, 2, 1, 'a', 0})},
      {"SRV shorter than its fields",
       cat(header(0, 1), {0, 0, 33, 0, 1, 0, 0, 0, 120, 0, 4, 0, 0, 0, 1})},
      {"answer count larger than the message", cat(header(0, 0xFFFF), cat({0}, a_tail))},
      {"question count larger than the message", cat(header(3, 0), {0, 0, 1, 0, 1})},
      {"second record missing", cat(header(0, 2), cat({0}, a_tail))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = decode_message(c.bytes);
    EXPECT_FALSE(result.ok());
    if (!result.ok()) {
      EXPECT_EQ(result.error().kind, MdnsErrorKind::Malformed);
    }
  }

  // The same shapes, well formed, are accepted: the cases above fail for their one fault.
  auto fine = decode_message(cat(header(1, 1), {1, 'a', 0, 0, 1,   0, 1, 0xC0, 12, 0, 1, 0,
                                                1, 0,   0, 0, 120, 0, 4, 10,   0,  0, 1}));
  ASSERT_TRUE(fine.ok());
  // The answer's name is just a pointer to offset 12, where the question spells a.
  EXPECT_EQ(fine->answers.at(0).name, name("a"));
}

TEST(DnsMessage, UnknownTypesAreKeptAsRawBytes) {
  auto m = decode_message(cat(header(0, 1), {0, 0, 47, 0x80, 1, 0, 0, 0, 120, 0, 2, 7, 8}));
  ASSERT_TRUE(m.ok());
  const auto& rr = m->answers.at(0);
  // The class bytes 0x80 0x01 carry the flush bit on top of class 1; decoding splits them, so
  // rclass compares equal to CLASS_IN.
  EXPECT_TRUE(rr.cache_flush);
  EXPECT_EQ(rr.rclass, CLASS_IN);
  EXPECT_EQ(std::get<RawData>(rr.data).bytes, (Bytes{7, 8}));
}

}  // namespace
}  // namespace bf::mdns
