/*
 * Checks how name text becomes labels and back, and how a service description becomes a full name
 * and TXT strings. The name tests pass text through parse_name and look at the labels, the printed
 * form or equality. The registration test starts from valid(), which prepare_service accepts, and
 * spoils one field per case, so the expected error kind belongs to that field. The last test reads
 * TXT strings back into properties.
 */
#include "mdns/dns_name.h"

#include <gtest/gtest.h>

#include "mdns/service.h"

namespace bf::mdns {
namespace {

TEST(DnsName, TextFormEscapesDotsAndBackslashesInsideLabels) {
  struct Case {
    const char* text;
    std::vector<std::string> labels;
    const char* back;
  };
  // Printing adds the final dot when the input lacks it, and an escape that is not needed is not
  // kept: \065 is decimal 65, the letter A, and comes back as plain A.
  std::vector<Case> cases = {
      {"a.local.", {"a", "local"}, "a.local."},
      {"a.local", {"a", "local"}, "a.local."},
      {"Desk\\.7._x._tcp.local.", {"Desk.7", "_x", "_tcp", "local"}, "Desk\\.7._x._tcp.local."},
      {"back\\\\slash.local", {"back\\slash", "local"}, "back\\\\slash.local."},
      {"\\065b.local", {"Ab", "local"}, "Ab.local."},
      {".", {}, "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_name(c.text);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->labels, c.labels);
    EXPECT_EQ(name_text(*parsed), c.back);
  }
}

TEST(DnsName, LimitsOfRfc1035AreEnforced) {
  std::string label63(63, 'a');
  // On the wire each label costs one length byte: 3 * 64 + 62 + 1 for the root is 255. The extra b
  // tried below makes it 256 while its label, now 62, stays legal.
  std::string four_labels = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  EXPECT_TRUE(parse_name(label63 + ".local").ok());
  EXPECT_TRUE(parse_name(four_labels).ok());  // exactly 255 bytes on the wire
  for (const std::string& bad :
       {std::string(64, 'a') + ".local", four_labels + "b", std::string("a..local"),
        std::string("a.\\"), std::string("\\256.local")}) {
    SCOPED_TRACE(bad);
    auto parsed = parse_name(bad);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().kind, MdnsErrorKind::InvalidName);
  }
}

TEST(DnsName, ComparisonIgnoresAsciiCaseOnly) {
  EXPECT_TRUE(same_name(*parse_name("Desk.LOCAL"), *parse_name("desk.local")));
  EXPECT_EQ(name_key(*parse_name("Desk.LOCAL")), name_key(*parse_name("desk.local")));
  // The UTF-8 forms of É and é differ in a byte outside ASCII, so they are not folded together.
  EXPECT_FALSE(same_name(*parse_name("D\xC3\x89sk.local"), *parse_name("d\xC3\xA9sk.local")));
  // Two labels against three: the escaped dot belongs to the first label.
  EXPECT_FALSE(same_name(*parse_name("a\\.b.local"), *parse_name("a.b.local")));
}

ServiceInstance valid() {
  ServiceInstance s;
  s.instance_name = "Desk.7-3fa8";
  s.service_type = "_brackenfly._tcp.local.";
  s.host_name = "Desk.7-3fa8.local.";
  s.port = 4000;
  s.txt = {{"peerName", "Desk.7"}, {"flag", std::nullopt}};
  return s;
}

TEST(ServiceInstance, RegistrationChecksNamesAndTxtData) {
  auto ok = prepare_service(valid());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->txt.strings, (std::vector<std::string>{"peerName=Desk.7", "flag"}));
  EXPECT_EQ(full_service_name(valid()), "Desk\\.7-3fa8._brackenfly._tcp.local.");

  struct Case {
    const char* what;
    void (*change)(ServiceInstance&);
    MdnsErrorKind want;
  };
  std::vector<Case> cases = {
      {"instance label over 63", [](ServiceInstance& s) { s.instance_name = std::string(64, 'i'); },
       MdnsErrorKind::InvalidName},
      {"empty instance", [](ServiceInstance& s) { s.instance_name.clear(); },
       MdnsErrorKind::InvalidName},
      {"host label over 63",
       [](ServiceInstance& s) { s.host_name = std::string(64, 'h') + ".local."; },
       MdnsErrorKind::InvalidName},
      {"host name over 255",
       [](ServiceInstance& s) {
         s.host_name.clear();
         // Five labels of 60 are legal one by one but take 5 * 61 + 1 = 306 bytes together.
         for (int i = 0; i < 5; ++i) s.host_name += std::string(60, 'h') + ".";
       },
       MdnsErrorKind::InvalidName},
      {"service type too short", [](ServiceInstance& s) { s.service_type = "local."; },
       MdnsErrorKind::InvalidName},
      {"TXT string over 255",
       [](ServiceInstance& s) {
         // The key and its equals sign are 9 bytes, so 247 more make 256, one over.
         s.txt = {{"peerName", std::string(247, 'n')}};
       },
       MdnsErrorKind::InvalidTxt},
      {"empty TXT key",
       [](ServiceInstance& s) {
         s.txt = {{"", "v"}};
       },
       MdnsErrorKind::InvalidTxt},
      {"TXT key with =",
       [](ServiceInstance& s) {
         // Joined as a=b=v, this would read back as key a with value b=v.
         s.txt = {{"a=b", "v"}};
       },
       MdnsErrorKind::InvalidTxt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceInstance s = valid();
    c.change(s);
    auto result = prepare_service(s);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, c.want);
  }
  // The TXT limit is on the whole string: "peerName=" plus 246 bytes just fits.
  ServiceInstance edge = valid();
  edge.txt = {{"peerName", std::string(246, 'n')}};
  EXPECT_TRUE(prepare_service(edge).ok());
}

TEST(ServiceInstance, TxtStringsSplitAtTheFirstEquals) {
  // A string without = is a key with no value, while empty= has an empty value; the strings with
  // no key are dropped.
  auto props = parse_txt({"peerName=a=b", "flag", "", "=novalue", "empty="});
  EXPECT_EQ(props,
            (std::vector<TxtProperty>{{"peerName", "a=b"}, {"flag", std::nullopt}, {"empty", ""}}));
}

}  // namespace
}  // namespace bf::mdns
