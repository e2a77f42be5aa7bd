#include "mdns/record_cache.h"

#include <algorithm>
#include <set>

namespace bf::mdns {

namespace {

std::string entry_key(const DnsRecord& record) {
  std::string key = name_key(record.name);
  key.push_back('\0');
  key.push_back(static_cast<char>(record.type >> 8));
  key.push_back(static_cast<char>(record.type & 0xFF));
  auto data = canonical_data(record);
  key.append(data.begin(), data.end());
  return key;
}

bool type_matches(std::uint16_t wanted, std::uint16_t type) {
  return wanted == rr_type::ANY || wanted == type;
}

std::uint32_t remaining_seconds(TimePoint expires, TimePoint now) {
  if (expires <= now) return 0;
  auto left = std::chrono::duration_cast<std::chrono::seconds>(expires - now).count();
  return static_cast<std::uint32_t>(std::min<long long>(left, 0xFFFFFFFFll));
}

}  // namespace

void RecordCache::add(const DnsRecord& record, TimePoint now) {
  const auto one_second = std::chrono::seconds(1);
  if (record.cache_flush && record.ttl != 0) {
    for (auto& [key, entry] : entries_) {
      if (entry.record.type == record.type && same_name(entry.record.name, record.name) &&
          entry.received + one_second < now && entry.expires > now + one_second &&
          canonical_data(entry.record) != canonical_data(record)) {
        entry.expires = now + one_second;
        entry.refreshes_asked = 4;  // flushed: it is not asked for again
      }
    }
  }
  std::string key = entry_key(record);
  auto it = entries_.find(key);
  if (record.ttl == 0) {
    if (it != entries_.end()) {
      it->second.expires = std::min(it->second.expires, now + one_second);
      it->second.refreshes_asked = 4;  // withdrawn: it is not asked for again
    }
    return;
  }
  if (it == entries_.end()) {
    if (entries_.size() >= CAPACITY) return;
    jitter_state_ = jitter_state_ * 1664525u + 1013904223u;
    Entry entry{record, now, now, 0, (jitter_state_ >> 8) % 2001 / 100000.0};
    it = entries_.emplace(std::move(key), std::move(entry)).first;
  }
  it->second.record = record;
  it->second.received = now;
  it->second.expires = now + std::chrono::seconds(record.ttl);
  it->second.refreshes_asked = 0;
}

void RecordCache::expire(TimePoint now) {
  std::erase_if(entries_, [&](const auto& item) { return item.second.expires <= now; });
}

std::vector<DnsRecord> RecordCache::find(const DnsName& name, std::uint16_t type,
                                         TimePoint now) const {
  std::vector<DnsRecord> out;
  for (const auto& [key, entry] : entries_) {
    if (entry.expires <= now || !type_matches(type, entry.record.type) ||
        !same_name(entry.record.name, name)) {
      continue;
    }
    out.push_back(entry.record);
    out.back().ttl = remaining_seconds(entry.expires, now);
  }
  return out;
}

std::vector<DnsRecord> RecordCache::known_answers(const DnsName& name, std::uint16_t type,
                                                  TimePoint now) const {
  std::vector<DnsRecord> out;
  for (const auto& [key, entry] : entries_) {
    if (!type_matches(type, entry.record.type) || !same_name(entry.record.name, name)) continue;
    auto left = entry.expires - now;
    auto life = entry.expires - entry.received;
    if (left * 2 <= life) continue;
    out.push_back(entry.record);
    out.back().cache_flush = false;
    out.back().ttl = remaining_seconds(entry.expires, now);
  }
  return out;
}

TimePoint RecordCache::refresh_point(const Entry& entry) const {
  if (entry.refreshes_asked >= 4) return TimePoint::max();
  double fraction = 0.80 + 0.05 * entry.refreshes_asked + entry.jitter;
  auto life = std::chrono::duration<double>(entry.expires - entry.received);
  // A goodbye shortened the life to one second: that record is not refreshed.
  if (life.count() <= 1.0) return TimePoint::max();
  return entry.received + std::chrono::duration_cast<Clock::duration>(life * fraction);
}

std::vector<DnsQuestion> RecordCache::due_refreshes(
    TimePoint now, const std::function<bool(const DnsRecord&)>& wanted) {
  std::vector<DnsQuestion> out;
  std::set<std::string> asked;
  for (auto& [key, entry] : entries_) {
    bool due = false;
    while (refresh_point(entry) <= now) {
      entry.refreshes_asked++;
      due = true;
    }
    if (!due || !wanted(entry.record)) continue;
    std::string question_key = name_key(entry.record.name) + std::to_string(entry.record.type);
    if (!asked.insert(question_key).second) continue;
    out.push_back(DnsQuestion{entry.record.name, entry.record.type, CLASS_IN, false});
  }
  return out;
}

TimePoint RecordCache::next_deadline() const {
  TimePoint next = TimePoint::max();
  for (const auto& [key, entry] : entries_) {
    next = std::min({next, entry.expires, refresh_point(entry)});
  }
  return next;
}

}  // namespace bf::mdns
