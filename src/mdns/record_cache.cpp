/*
 * Keeps heard DNS records in one sorted map whose keys start with name, type and interface, so a
 * lookup or cache flush walks neighbouring keys. Two ordered sets mirror the map: one by next
 * deadline, for expiry, refreshes and wake-ups, the other by time heard, to pick what to evict at
 * capacity. Both hold copies of times kept in the entry, so changes go through update and removals
 * through erase. Goodbyes and doubt only bring an entry's end nearer; expire drops it later, and
 * lookups skip it once its end has passed. Names that gain or lose a record collect in changed_
 * until taken.
 */
#include "mdns/record_cache.h"

#include <algorithm>

namespace bf::mdns {

namespace {

constexpr auto ONE_SECOND = std::chrono::seconds(1);
// A record asked for at all four refresh points, or withdrawn, or flushed: not asked again.
constexpr int NO_MORE_REFRESHES = 4;

void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

// The fixed-width length comes first so that a name's prefix cannot match a longer name beginning
// with the same bytes.
std::string name_prefix(const DnsName& name) {
  std::string key = name_key(name);
  std::string out;
  put_u16(out, static_cast<std::uint16_t>(key.size()));
  return out + key;
}

std::string type_prefix(const DnsName& name, std::uint16_t type) {
  std::string out = name_prefix(name);
  put_u16(out, type);
  return out;
}

// Both halves of the index are written, so interfaces 1 and 65537 do not share a prefix.
std::string interface_prefix(const DnsName& name, std::uint16_t type, unsigned interface_index) {
  std::string out = type_prefix(name, type);
  put_u16(out, static_cast<std::uint16_t>(interface_index >> 16));
  put_u16(out, static_cast<std::uint16_t>(interface_index & 0xFFFF));
  return out;
}

std::string data_of(const DnsRecord& record) {
  auto data = canonical_data(record);
  return std::string(data.begin(), data.end());
}

// Rounds down: 59.9 s left gives 59, and a record in its last second gives 0 although it is still
// live.
std::uint32_t remaining_seconds(TimePoint expires, TimePoint now) {
  if (expires <= now) return 0;
  auto left = std::chrono::duration_cast<std::chrono::seconds>(expires - now).count();
  return static_cast<std::uint32_t>(std::min<long long>(left, 0xFFFFFFFFll));
}

bool listed(const DnsRecord& record, const std::vector<DnsRecord>& known) {
  return std::any_of(known.begin(), known.end(), [&](const DnsRecord& k) {
    return k.type == record.type && same_name(k.name, record.name) &&
           canonical_data(k) == canonical_data(record);
  });
}

}  // namespace

template <class F>
void RecordCache::for_each_in(const std::string& prefix, F&& fn) {
  for (auto it = entries_.lower_bound(prefix);
       it != entries_.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    // Taken before the call so that fn may erase the entry it is given, though not the one after
    // it.
    auto next = std::next(it);
    fn(it);
    it = next;
  }
}

template <class F>
void RecordCache::for_each_in(const std::string& prefix, F&& fn) const {
  for (auto it = entries_.lower_bound(prefix);
       it != entries_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    fn(it);
  }
}

void RecordCache::update(Entries::iterator it, const std::function<void(Entry&)>& change) {
  Entry& entry = it->second;
  // The old pairs are looked up by the times stored in the entry, so they must go before the
  // change; afterwards a stale pair could no longer be found.
  by_deadline_.erase({entry.indexed_deadline, it->first});
  by_received_.erase({entry.received, it->first});
  change(entry);
  entry.indexed_deadline = deadline_of(entry);
  by_deadline_.emplace(entry.indexed_deadline, it->first);
  by_received_.emplace(entry.received, it->first);
}

void RecordCache::erase(Entries::iterator it) {
  by_deadline_.erase({it->second.indexed_deadline, it->first});
  by_received_.erase({it->second.received, it->first});
  // The pairs and the name are read from the entry itself, which is why it leaves the map last.
  changed_.insert(name_key(it->second.record.name));
  entries_.erase(it);
}

void RecordCache::add(const DnsRecord& record, unsigned interface_index, TimePoint now) {
  std::string prefix = interface_prefix(record.name, record.type, interface_index);
  std::string key = prefix + data_of(record);
  if (record.cache_flush && record.ttl != 0) {
    for_each_in(prefix, [&](Entries::iterator it) {
      const Entry& e = it->second;
      // Records heard within the last second belong to the same burst of answers and stay. With
      // now at 10 s, one heard at 9.0 s is kept and one heard at 8.9 s ends at 11 s. One that ends
      // by then anyway is left alone, so a flush never lengthens a life.
      if (it->first == key || e.received + ONE_SECOND >= now || e.expires <= now + ONE_SECOND) {
        return;
      }
      update(it, [&](Entry& flushed) {
        flushed.expires = now + ONE_SECOND;
        flushed.refreshes_asked = NO_MORE_REFRESHES;
      });
    });
  }
  auto it = entries_.find(key);
  if (record.ttl == 0) {
    if (it != entries_.end()) {
      update(it, [&](Entry& withdrawn) {
        // The minimum keeps a repeated goodbye from postponing the end set by the first. A goodbye
        // for an unknown record adds nothing.
        withdrawn.expires = std::min(withdrawn.expires, now + ONE_SECOND);
        withdrawn.refreshes_asked = NO_MORE_REFRESHES;
      });
    }
    return;
  }
  if (it == entries_.end()) {
    // Evicts the front of by_received_, the entry heard longest ago. Only a new key can trigger
    // this; refreshing a known record at capacity pushes nothing out.
    if (entries_.size() >= CAPACITY && !by_received_.empty()) {
      erase(entries_.find(by_received_.begin()->second));
    }
    jitter_state_ = jitter_state_ * 1664525u + 1013904223u;
    Entry entry;
    entry.record = record;
    entry.interface_index = interface_index;
    entry.received = now;
    // Gives 0 to 0.02 in steps of 0.00001, for example 1500 becomes 0.015. It is drawn once per
    // entry and kept when the record is heard again.
    entry.jitter = (jitter_state_ >> 8) % 2001 / 100000.0;
    it = entries_.emplace(key, std::move(entry)).first;
    // The entry has no real expiry yet, so this deadline is provisional; the update below replaces
    // it with the true one.
    it->second.indexed_deadline = deadline_of(it->second);
    by_deadline_.emplace(it->second.indexed_deadline, key);
    by_received_.emplace(it->second.received, key);
    changed_.insert(name_key(record.name));
  }
  std::uint32_t ttl = std::min(record.ttl, MAX_TTL);
  // Shared by new and known records: hearing one restarts its life, its four refresh points and
  // its count of unanswered queries. Only the insertion above marks the name as changed, so a mere
  // refresh is not reported.
  update(it, [&](Entry& e) {
    e.record = record;
    e.record.ttl = ttl;
    e.received = now;
    e.expires = now + std::chrono::seconds(ttl);
    e.refreshes_asked = 0;
    e.flush_at = TimePoint::max();
    e.unanswered = 0;
  });
}

void RecordCache::expire(TimePoint now) {
  // Keys are copied first because erase removes pairs from the set being walked. A due entry may
  // only have reached a refresh point, so its end is checked again before it is dropped.
  std::vector<std::string> due;
  for (auto it = by_deadline_.begin(); it != by_deadline_.end() && it->first <= now; ++it) {
    due.push_back(it->second);
  }
  for (const auto& key : due) {
    auto it = entries_.find(key);
    if (it != entries_.end() && (it->second.expires <= now || it->second.flush_at <= now)) {
      erase(it);
    }
  }
}

std::vector<DnsRecord> RecordCache::find(const DnsName& name, std::uint16_t type,
                                         TimePoint now) const {
  std::vector<DnsRecord> out;
  std::map<std::pair<std::uint16_t, std::string>, std::size_t> seen;  // type, data -> index
  auto prefix = type == rr_type::ANY ? name_prefix(name) : type_prefix(name, type);
  for_each_in(prefix, [&](Entries::const_iterator it) {
    const Entry& e = it->second;
    if (e.expires <= now || e.flush_at <= now) return;
    std::uint32_t left = remaining_seconds(e.expires, now);
    // The stored index is where the record is about to be pushed. A copy from another interface
    // then only raises that TTL: 30 s and 90 s left come back as one record with 90.
    auto [at, fresh] = seen.try_emplace({e.record.type, data_of(e.record)}, out.size());
    if (!fresh) {
      out[at->second].ttl = std::max(out[at->second].ttl, left);
      return;
    }
    out.push_back(e.record);
    out.back().ttl = left;
  });
  return out;
}

std::vector<RecordCache::Heard> RecordCache::find_heard(const DnsName& name, std::uint16_t type,
                                                        TimePoint now) const {
  std::vector<Heard> out;
  // Here ANY is not a wildcard, unlike in find, and the TTL returned is the stored one, not the
  // time left.
  for_each_in(type_prefix(name, type), [&](Entries::const_iterator it) {
    const Entry& e = it->second;
    if (e.expires <= now || e.flush_at <= now) return;
    out.push_back(Heard{e.record, e.interface_index});
  });
  return out;
}

std::vector<DnsRecord> RecordCache::known_answers(const DnsName& name, std::uint16_t type,
                                                  TimePoint now) const {
  std::vector<DnsRecord> out;
  std::set<std::pair<std::uint16_t, std::string>> seen;  // type, data
  auto prefix = type == rr_type::ANY ? name_prefix(name) : type_prefix(name, type);
  for_each_in(prefix, [&](Entries::const_iterator it) {
    const Entry& e = it->second;
    // In doubt: its owner must answer. Past half its life: it needs the answer anyway.
    if (e.flush_at != TimePoint::max() || e.expires <= now) return;
    // With a 120 s life, a record 59 s old is listed (61 * 2 > 120) and one 60 s old is not. This
    // runs before the duplicate check, so an old copy on one interface cannot hide a fresh one on
    // another.
    if ((e.expires - now) * 2 <= e.expires - e.received) return;
    if (!seen.emplace(e.record.type, data_of(e.record)).second) return;
    out.push_back(e.record);
    out.back().cache_flush = false;
    out.back().ttl = remaining_seconds(e.expires, now);
  });
  return out;
}

TimePoint RecordCache::refresh_point(const Entry& entry) const {
  if (entry.refreshes_asked >= NO_MORE_REFRESHES) return TimePoint::max();
  // For a 120 s life and jitter 0.01, the first point falls at 97.2 s and the fourth at 115.2 s.
  // The largest fraction is 0.97, so each point comes before expiry.
  double fraction = 0.80 + 0.05 * entry.refreshes_asked + entry.jitter;
  auto life = std::chrono::duration<double>(entry.expires - entry.received);
  // A goodbye shortened the life to one second: that record is not refreshed.
  if (life.count() <= 1.0) return TimePoint::max();
  return entry.received + std::chrono::duration_cast<Clock::duration>(life * fraction);
}

TimePoint RecordCache::deadline_of(const Entry& entry) const {
  return std::min({entry.expires, entry.flush_at, refresh_point(entry)});
}

std::vector<DnsQuestion> RecordCache::due_refreshes(
    TimePoint now, const std::function<bool(const DnsRecord&)>& wanted) {
  std::vector<DnsQuestion> out;
  std::set<std::pair<std::string, std::uint16_t>> asked;
  std::vector<std::string> due;
  for (auto it = by_deadline_.begin(); it != by_deadline_.end() && it->first <= now; ++it) {
    due.push_back(it->second);
  }
  for (const auto& key : due) {
    auto it = entries_.find(key);
    if (it == entries_.end() || refresh_point(it->second) > now) continue;
    // Steps over all points already passed, so a late call asks once: at 110 s of a 120 s life
    // without jitter, 96, 102 and 108 are used up and 114 is next. Unwanted records advance too;
    // otherwise their past deadline would stay in front and next_deadline would keep returning it.
    update(it, [&](Entry& e) {
      while (refresh_point(e) <= now) e.refreshes_asked++;
    });
    const DnsRecord& record = it->second.record;
    if (!wanted(record) || !asked.emplace(name_key(record.name), record.type).second) continue;
    out.push_back(DnsQuestion{record.name, record.type, CLASS_IN, false});
  }
  return out;
}

void RecordCache::observe_query(const DnsMessage& query, unsigned interface_index, TimePoint now) {
  for (const auto& question : query.questions) {
    // Answers to a question that asks for a unicast reply never reach us.
    if (question.unicast_response) continue;
    auto prefix = question.type == rr_type::ANY ? name_prefix(question.name)
                                                : type_prefix(question.name, question.type);
    for_each_in(prefix, [&](Entries::iterator it) {
      const Entry& e = it->second;
      // Heard within the last second, it may not be multicast again yet (section 6): its
      // owner's silence proves nothing. Among many devices that is the rule, not the exception.
      if (e.interface_index != interface_index || e.expires <= now + ONE_SECOND ||
          e.received + ONE_SECOND > now || listed(e.record, query.answers)) {
        return;
      }
      // The first unanswered query only starts the clock. With a 10 s wait, queries at 20 s and 24
      // s set the flush to 30 s, and a third at 28 s leaves it there. Hearing the record again
      // through add clears both.
      update(it, [&](Entry& doubted) {
        if (doubted.unanswered++ == 0) doubted.first_unanswered = now;
        if (doubted.unanswered >= 2) {
          doubted.flush_at = std::min(doubted.flush_at, doubted.first_unanswered + doubt_wait_);
        }
      });
    });
  }
}

std::size_t RecordCache::doubt(const DnsName& name, std::uint16_t type, TimePoint flush_at,
                               const std::function<bool(const DnsRecord&)>& which) {
  std::size_t count = 0;
  for_each_in(type_prefix(name, type), [&](Entries::iterator it) {
    // An empty `which` must be tested before the call, since calling an empty std::function
    // throws.
    if (which && !which(it->second.record)) return;
    ++count;
    // An earlier flush time stands; a new doubt cannot extend it.
    update(it, [&](Entry& e) { e.flush_at = std::min(e.flush_at, flush_at); });
  });
  return count;
}

std::vector<DnsQuestion> RecordCache::doubt_interface(unsigned interface_index,
                                                      TimePoint flush_at) {
  std::vector<DnsQuestion> out;
  std::set<std::pair<std::string, std::uint16_t>> asked;
  // The interface comes after name and type in the key, so this has to visit the whole map.
  // Updating while walking is fine because update alters only the two sets and the entry's value.
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.interface_index != interface_index) continue;
    update(it, [&](Entry& e) { e.flush_at = std::min(e.flush_at, flush_at); });
    const DnsRecord& record = it->second.record;
    if (asked.emplace(name_key(record.name), record.type).second) {
      out.push_back(DnsQuestion{record.name, record.type, CLASS_IN, false});
    }
  }
  return out;
}

void RecordCache::flush_interface(unsigned interface_index) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (it->second.interface_index == interface_index) erase(it);
    it = next;
  }
}

std::set<std::string> RecordCache::take_changed() {
  return std::exchange(changed_, {});
}

TimePoint RecordCache::next_deadline() const {
  return by_deadline_.empty() ? TimePoint::max() : by_deadline_.begin()->first;
}

}  // namespace bf::mdns
