#include <span>

#include "fuzz/fuzz_targets.h"
#include "mdns/dns_message.h"
#include "mdns/dns_name.h"

namespace bf::fuzz {

namespace {

using namespace bf::mdns;

// The text form of a received name (how names are shown and keyed) must read back to the
// same labels, whatever bytes they hold.
void check_name_text(const DnsName& name) {
  auto again = parse_name(name_text(name));
  if (!again || !(*again == name)) property_failed("name text does not read back");
  if (!same_name(name, name) || name_key(name) != name_key(*again)) {
    property_failed("name does not compare equal to itself");
  }
}

bool same_record(const DnsRecord& a, const DnsRecord& b) {
  return a.name == b.name && a.type == b.type && a.rclass == b.rclass &&
         a.cache_flush == b.cache_flush && a.ttl == b.ttl && a.data.index() == b.data.index() &&
         canonical_data(a) == canonical_data(b);
}

bool same_section(const std::vector<DnsRecord>& a, const std::vector<DnsRecord>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_record(a[i], b[i])) return false;
  }
  return true;
}

bool same_message(const DnsMessage& a, const DnsMessage& b) {
  if (a.id != b.id || a.flags != b.flags || a.questions.size() != b.questions.size()) return false;
  for (std::size_t i = 0; i < a.questions.size(); ++i) {
    const DnsQuestion& p = a.questions[i];
    const DnsQuestion& q = b.questions[i];
    if (!(p.name == q.name) || p.type != q.type || p.qclass != q.qclass ||
        p.unicast_response != q.unicast_response) {
      return false;
    }
  }
  return same_section(a.answers, b.answers) && same_section(a.authorities, b.authorities) &&
         same_section(a.additionals, b.additionals);
}

}  // namespace

int dns_message(const std::uint8_t* data, std::size_t size) {
  auto message = decode_message(std::span(data, size));
  if (!message) return 0;
  for (const auto& q : message->questions) check_name_text(q.name);
  for (const auto* section : {&message->answers, &message->authorities, &message->additionals}) {
    for (const auto& rr : *section) {
      check_name_text(rr.name);
      (void)canonical_data(rr);
    }
  }
  // What was decoded is sent again the way the responder builds its own messages (its
  // compression may differ, and a message may grow past the limit): it must decode to the
  // same message.
  auto encoded = encode_message(*message);
  if (!encoded) return 0;
  auto again = decode_message(*encoded);
  if (!again) property_failed("an encoded message does not decode");
  if (!same_message(*message, *again)) property_failed("an encoded message decodes differently");
  return 0;
}

}  // namespace bf::fuzz
