#pragma once
// The browser's cache of records heard on the link (RFC 6762 sections 5.2 and 10). Records
// are kept per interface, indexed by name, type and interface, so a cache-flush touches
// only its own records however full the cache is. Owned by the responder's worker thread;
// not thread-safe.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mdns/dns_message.h"

namespace bf::mdns {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

class RecordCache {
 public:
  // A hostile sender must not grow the cache without bound: past this the record heard
  // longest ago makes room for the new one.
  static constexpr std::size_t CAPACITY = 4096;
  // Nor park records for good: longer lifetimes are cut to the longest RFC 6762 section 10
  // recommends.
  static constexpr std::uint32_t MAX_TTL = 4500;

  // `doubt_wait`: how long a record in doubt may go unanswered before it is flushed
  // (RFC 6762 sections 10.4 and 10.5).
  explicit RecordCache(std::chrono::milliseconds doubt_wait = std::chrono::seconds(10))
      : doubt_wait_(doubt_wait) {}

  // Adds or refreshes a record heard at `now` on an interface; hearing a record ends any
  // doubt about it. A TTL of 0 is a goodbye: the record stays one more second (section
  // 10.1). A cache-flush record ends, one second later, the other records of its name and
  // type heard on that interface more than a second ago (section 10.2).
  void add(const DnsRecord& record, unsigned interface_index, TimePoint now);
  // Drops records whose life ran out and records in doubt that nobody confirmed.
  void expire(TimePoint now);
  // Live records of this name and type (ANY matches every type) from every interface, each
  // once, remaining TTL in `ttl`.
  std::vector<DnsRecord> find(const DnsName& name, std::uint16_t type, TimePoint now) const;
  // Live records of this name and type with the interface each was heard on: a record
  // heard on two interfaces comes twice.
  struct Heard {
    DnsRecord record;
    unsigned interface_index = 0;
  };
  std::vector<Heard> find_heard(const DnsName& name, std::uint16_t type, TimePoint now) const;
  // Records for a query's known-answer list: those with more than half their life left
  // (section 7.1) and not in doubt.
  std::vector<DnsRecord> known_answers(const DnsName& name, std::uint16_t type,
                                       TimePoint now) const;
  // Questions for wanted records that reached 80, 85, 90 or 95 % of their life, plus a
  // little jitter (section 5.2). Each point asks once.
  std::vector<DnsQuestion> due_refreshes(TimePoint now,
                                         const std::function<bool(const DnsRecord&)>& wanted);
  // Section 10.5: a multicast query seen on an interface that our cached records should
  // have answered. A record that two or more such queries found unanswered for the doubt
  // wait after the first is flushed.
  void observe_query(const DnsMessage& query, unsigned interface_index, TimePoint now);
  // Section 10.4: the records of this name and type that `which` selects (every one when
  // empty) are flushed at `flush_at` unless heard again before. Returns how many there were.
  std::size_t doubt(const DnsName& name, std::uint16_t type, TimePoint flush_at,
                    const std::function<bool(const DnsRecord&)>& which = {});
  // Section 10.3: the interface's addresses changed; its records are in doubt until
  // `flush_at`. Returns the questions that would confirm them.
  std::vector<DnsQuestion> doubt_interface(unsigned interface_index, TimePoint flush_at);
  // Section 10.3: the interface went away; its records go with it.
  void flush_interface(unsigned interface_index);
  // Name keys (name_key) whose records came or went since the last call.
  std::set<std::string> take_changed();
  // The earliest refresh point, expiry or doubt deadline; TimePoint::max() when empty.
  TimePoint next_deadline() const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    DnsRecord record;
    unsigned interface_index = 0;
    TimePoint received;
    TimePoint expires;
    int refreshes_asked = 0;
    double jitter = 0.0;                    // 0 .. 0.02 of the lifetime
    TimePoint flush_at = TimePoint::max();  // in doubt until then
    int unanswered = 0;                     // queries it should have answered, since heard
    TimePoint first_unanswered{};
    TimePoint indexed_deadline{};  // its place in by_deadline_
  };
  // Keys: the name's key with its length, the type, the interface, then the record data;
  // all records of one name (and of one name and type) sit next to each other.
  using Entries = std::map<std::string, Entry>;

  TimePoint refresh_point(const Entry& entry) const;
  TimePoint deadline_of(const Entry& entry) const;
  // Changes an entry and keeps the two orderings true.
  void update(Entries::iterator it, const std::function<void(Entry&)>& change);
  void erase(Entries::iterator it);
  template <class F>
  void for_each_in(const std::string& prefix, F&& fn);
  template <class F>
  void for_each_in(const std::string& prefix, F&& fn) const;

  std::chrono::milliseconds doubt_wait_;
  Entries entries_;
  std::set<std::pair<TimePoint, std::string>> by_deadline_;
  std::set<std::pair<TimePoint, std::string>> by_received_;
  std::set<std::string> changed_;
  std::uint32_t jitter_state_ = 0x9E3779B9u;
};

}  // namespace bf::mdns
