#pragma once
// The browser's cache of records heard on the link (RFC 6762 sections 5.2 and 10).
// Owned by the responder's worker thread; not thread-safe.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mdns/dns_message.h"

namespace bf::mdns {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

class RecordCache {
 public:
  // A hostile sender must not grow the cache without bound; records beyond this are ignored.
  static constexpr std::size_t CAPACITY = 4096;

  // Adds or refreshes a record heard at `now`. A TTL of 0 is a goodbye: the record stays one
  // more second (RFC 6762 section 10.1). A cache-flush record ends, one second later, the
  // other records of its name and type heard more than a second ago (section 10.2).
  void add(const DnsRecord& record, TimePoint now);
  void expire(TimePoint now);
  // Live records of this name and type (ANY matches every type), remaining TTL in `ttl`.
  std::vector<DnsRecord> find(const DnsName& name, std::uint16_t type, TimePoint now) const;
  // Records for a query's known-answer list: those with more than half their life left
  // (RFC 6762 section 7.1).
  std::vector<DnsRecord> known_answers(const DnsName& name, std::uint16_t type,
                                       TimePoint now) const;
  // Questions for wanted records that reached 80, 85, 90 or 95 % of their life, plus a
  // little jitter (RFC 6762 section 5.2). Each point asks once.
  std::vector<DnsQuestion> due_refreshes(TimePoint now,
                                         const std::function<bool(const DnsRecord&)>& wanted);
  // The earliest refresh point or expiry; TimePoint::max() when empty.
  TimePoint next_deadline() const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    DnsRecord record;
    TimePoint received;
    TimePoint expires;
    int refreshes_asked = 0;
    double jitter = 0.0;  // 0 .. 0.02 of the lifetime
  };
  TimePoint refresh_point(const Entry& entry) const;

  std::map<std::string, Entry> entries_;  // name key, type, data -> entry
  std::uint32_t jitter_state_ = 0x9E3779B9u;
};

}  // namespace bf::mdns
