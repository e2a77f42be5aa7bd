/*
 * Decides when multicast DNS answers go out and which are held back. Answers are queued per
 * interface in waiting_ with a due time and the askers who want them; known answers and responses
 * heard from others thin that queue until take_due hands over what is ripe. Separately, last_sent_
 * remembers when each record last went out on each interface, which is what the rate limit reads.
 * Taking a due response does not update that memory, so the sending side has to go through
 * take_sendable or multicast_sent.
 */
#include "mdns/answer_schedule.h"

#include <algorithm>

namespace bf::mdns {

namespace {

// The longest gap asked about: a quarter of the longest lifetime we give (section 5.4).
constexpr auto SENT_MEMORY = std::chrono::minutes(20);

// The identity of a record for the rate limit: its lifetime and cache-flush bit aside.
std::string record_identity(const DnsRecord& record) {
  auto data = canonical_data(record);
  std::string key = name_key(record.name);
  // The zero bytes separate name, type/class and data, so that the end of one part does not run
  // into the start of the next.
  key += '\0';
  key += std::to_string(record.type) + "/" + std::to_string(record.rclass);
  key += '\0';
  key.append(data.begin(), data.end());
  return key;
}

bool contains(const std::vector<DnsRecord>& list, const DnsRecord& record) {
  return std::any_of(list.begin(), list.end(),
                     [&](const DnsRecord& r) { return same_record(r, record); });
}

}  // namespace

// Lifetime and cache-flush bit are left out of the comparison, so callers that care about the ttl
// check it themselves.
bool same_record(const DnsRecord& a, const DnsRecord& b) {
  return a.type == b.type && a.rclass == b.rclass && same_name(a.name, b.name) &&
         canonical_data(a) == canonical_data(b);
}

// Truncation is tested first, so it wins even when every answer is unique. A single record without
// the cache-flush bit is enough to give the whole response the 20 to 120 ms window.
AnswerDelay answer_delay(bool truncated, const std::vector<DnsRecord>& answers) {
  using std::chrono::milliseconds;
  if (truncated) return {milliseconds(400), milliseconds(500)};
  bool shared = std::any_of(answers.begin(), answers.end(),
                            [](const DnsRecord& r) { return !r.cache_flush; });
  if (shared) return {milliseconds(20), milliseconds(120)};
  return {};
}

// A record with no remembered send may go at once. The gap must not exceed SENT_MEMORY, since
// older entries may already have been swept out and would count as never sent.
bool AnswerSchedule::may_multicast(unsigned interface_index, const DnsRecord& record, TimePoint now,
                                   std::chrono::milliseconds gap) const {
  auto it = last_sent_.find({interface_index, record_identity(record)});
  return it == last_sent_.end() || now - it->second >= gap;
}

void AnswerSchedule::multicast_sent(unsigned interface_index, const DnsRecord& record,
                                    TimePoint now) {
  forget_old(now);
  last_sent_[{interface_index, record_identity(record)}] = now;
}

std::vector<DnsRecord> AnswerSchedule::take_sendable(unsigned interface_index,
                                                     std::vector<DnsRecord> records, TimePoint now,
                                                     std::chrono::milliseconds gap) {
  // Filtering finishes before any send is recorded, so a record listed twice passes twice. What is
  // returned is already marked as sent, and asking again within the gap drops it.
  std::erase_if(records,
                [&](const DnsRecord& r) { return !may_multicast(interface_index, r, now, gap); });
  for (const auto& r : records) multicast_sent(interface_index, r, now);
  return records;
}

void AnswerSchedule::schedule(unsigned interface_index, const Asker& asker,
                              const std::vector<DnsRecord>& answers,
                              const std::vector<DnsRecord>& additionals, TimePoint least,
                              TimePoint most, TimePoint due) {
  if (answers.empty()) return;
  // Section 6.4: answers to several queries go in one response where their windows meet.
  auto joined = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) {
    // The waiting response keeps its own due time: one due at 100 ms takes in answers whose window
    // is 50 to 150 ms, and the due passed in is used only when nothing matches.
    return w.interface_index == interface_index && w.due >= least && w.due <= most;
  });
  if (joined == waiting_.end()) {
    waiting_.push_back(Waiting{interface_index, due, {}, {}});
    joined = std::prev(waiting_.end());
  }
  for (const auto& record : answers) {
    auto it = std::find_if(joined->answers.begin(), joined->answers.end(),
                           [&](const WaitingAnswer& w) { return same_record(w.record, record); });
    if (it == joined->answers.end()) {
      joined->answers.push_back(WaitingAnswer{record, {asker}});
    } else if (std::find(it->askers.begin(), it->askers.end(), asker) == it->askers.end()) {
      it->askers.push_back(asker);
    }
  }
  for (const auto& record : additionals) {
    if (!contains(joined->additionals, record)) joined->additionals.push_back(record);
  }
}

void AnswerSchedule::known_answers(unsigned interface_index, const Asker& asker,
                                   const std::vector<DnsRecord>& known) {
  if (known.empty()) return;
  for (auto& waiting : waiting_) {
    if (waiting.interface_index != interface_index) continue;
    for (auto& answer : waiting.answers) {
      bool knows = std::any_of(known.begin(), known.end(), [&](const DnsRecord& k) {
        // With a ttl of 120, a known copy at 60 or more withdraws this asker, while one at 59 does
        // not.
        return same_record(k, answer.record) && k.ttl >= answer.record.ttl / 2;
      });
      if (knows) std::erase(answer.askers, asker);
    }
    // Another asker may still want it; only an answer nobody waits for goes.
    std::erase_if(waiting.answers, [](const WaitingAnswer& a) { return a.askers.empty(); });
  }
  std::erase_if(waiting_, [](const Waiting& w) { return w.answers.empty(); });
}

void AnswerSchedule::heard_response(unsigned interface_index, const std::vector<DnsRecord>& records,
                                    TimePoint now) {
  for (auto& waiting : waiting_) {
    if (waiting.interface_index != interface_index) continue;
    std::erase_if(waiting.answers, [&](const WaitingAnswer& a) {
      bool sent = std::any_of(records.begin(), records.end(), [&](const DnsRecord& r) {
        // Stricter than for known answers: a copy heard with ttl 119 does not replace ours of 120.
        return same_record(r, a.record) && r.ttl >= a.record.ttl;
      });
      // Another host's response counts as our own send, so the rate limit covers it too.
      if (sent) multicast_sent(interface_index, a.record, now);
      return sent;
    });
  }
  std::erase_if(waiting_, [](const Waiting& w) { return w.answers.empty(); });
}

std::vector<DueResponse> AnswerSchedule::take_due(TimePoint now) {
  std::vector<DueResponse> out;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (it->due > now) {
      ++it;
      continue;
    }
    DueResponse response;
    response.interface_index = it->interface_index;
    for (auto& answer : it->answers) response.answers.push_back(std::move(answer.record));
    response.additionals = std::move(it->additionals);
    // This compares against response.answers because the waiting records have been moved from by
    // now. An additional that is also an answer would otherwise go out twice.
    std::erase_if(response.additionals,
                  [&](const DnsRecord& r) { return contains(response.answers, r); });
    out.push_back(std::move(response));
    it = waiting_.erase(it);
  }
  return out;
}

TimePoint AnswerSchedule::next_due() const {
  // With nothing waiting, the result stays TimePoint::max().
  TimePoint next = TimePoint::max();
  for (const auto& waiting : waiting_) next = std::min(next, waiting.due);
  return next;
}

void AnswerSchedule::forget_old(TimePoint now) {
  // Only our own records are remembered, so the map stays small; a sweep now and then drops
  // those of registrations long gone.
  if (now < next_forget_) return;
  next_forget_ = now + std::chrono::minutes(1);
  std::erase_if(last_sent_, [&](const auto& item) { return now - item.second >= SENT_MEMORY; });
}

}  // namespace bf::mdns
