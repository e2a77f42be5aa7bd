#pragma once
// When the responder multicasts its answers (RFC 6762 sections 6, 7): each record at most
// once a second on an interface (a quarter second when defending a name against a probe),
// answers that others may give too after a random 20-120 ms, answers to a truncated query
// after 400-500 ms, so that the rest of its known answers can arrive. While an answer
// waits, an asker that shows it knows the record, or another responder that sends it
// first, takes it off the list. Pure bookkeeping: the worker sends what this hands back.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mdns/dns_message.h"
#include "mdns/mdns_socket.h"
#include "mdns/record_cache.h"

namespace bf::mdns {

// Section 6: the least time between two multicasts of one record on one interface.
inline constexpr auto MULTICAST_GAP = std::chrono::milliseconds(1000);
inline constexpr auto PROBE_DEFENCE_GAP = std::chrono::milliseconds(250);

// Who asked: the source of the query.
struct Asker {
  Ipv4 address{};
  std::uint16_t port = 0;
  auto operator<=>(const Asker&) const = default;
};

// The earliest and latest moment an answer to a query may go, counted from its arrival.
struct AnswerDelay {
  std::chrono::milliseconds least{0};
  std::chrono::milliseconds most{0};
};
// Sections 6 and 7.2: at once when every answer is ours alone (cache-flush records),
// 20-120 ms when some answer is a shared record, 400-500 ms after a truncated query.
AnswerDelay answer_delay(bool truncated, const std::vector<DnsRecord>& answers);

struct DueResponse {
  unsigned interface_index = 0;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> additionals;
};

class AnswerSchedule {
 public:
  // Whether `record` may be multicast on the interface now: the last multicast of it there
  // is at least `gap` old.
  bool may_multicast(unsigned interface_index, const DnsRecord& record, TimePoint now,
                     std::chrono::milliseconds gap = MULTICAST_GAP) const;
  void multicast_sent(unsigned interface_index, const DnsRecord& record, TimePoint now);
  // Keeps only the records that may go now; those count as sent at `now`.
  std::vector<DnsRecord> take_sendable(unsigned interface_index, std::vector<DnsRecord> records,
                                       TimePoint now,
                                       std::chrono::milliseconds gap = MULTICAST_GAP);

  // Schedules answers for `asker` at `due`, joining a response already waiting on that
  // interface whose moment lies in [least, most]; `due` lies in that range too.
  void schedule(unsigned interface_index, const Asker& asker, const std::vector<DnsRecord>& answers,
                const std::vector<DnsRecord>& additionals, TimePoint least, TimePoint most,
                TimePoint due);
  // Section 7.1: a query from `asker` lists these records as known; waiting answers that
  // only it wanted and that it holds for at least half their lifetime are dropped.
  void known_answers(unsigned interface_index, const Asker& asker,
                     const std::vector<DnsRecord>& known);
  // Section 7.4: another responder sent these; a waiting answer it sent with a lifetime at
  // least ours counts as sent.
  void heard_response(unsigned interface_index, const std::vector<DnsRecord>& records,
                      TimePoint now);
  // The responses whose moment has come, with their records still to send.
  std::vector<DueResponse> take_due(TimePoint now);
  TimePoint next_due() const;  // TimePoint::max() when nothing waits
  bool empty() const { return waiting_.empty(); }

 private:
  struct WaitingAnswer {
    DnsRecord record;
    std::vector<Asker> askers;
  };
  struct Waiting {
    unsigned interface_index = 0;
    TimePoint due{};
    std::vector<WaitingAnswer> answers;
    std::vector<DnsRecord> additionals;
  };
  void forget_old(TimePoint now);

  std::vector<Waiting> waiting_;
  // (interface, record identity) -> when it was last multicast there.
  std::map<std::pair<unsigned, std::string>, TimePoint> last_sent_;
  TimePoint next_forget_{};
};

// Two records are the same when name (ignoring case), type, class and data agree.
bool same_record(const DnsRecord& a, const DnsRecord& b);

}  // namespace bf::mdns
