/*
 * Checks when a multicast DNS responder may send an answer, how long it waits first, and how
 * waiting answers are joined or dropped. An answer is queued with a time window and a chosen
 * moment; later queries, known answers and responses from others can change the queue until
 * take_due hands over what is due. Past multicasts are remembered apart from the queue and limit
 * repeats. Times are handed in as offsets from a starting point, so no test sleeps and edges can
 * be tried to the millisecond.
 */
#include "mdns/answer_schedule.h"

#include <gtest/gtest.h>

namespace bf::mdns {
namespace {

using namespace std::chrono_literals;

// Builds a shared record, one that several responders may hold, so its flag is false where srv()
// has true. The names must parse, as the result is dereferenced at once.
DnsRecord ptr(const char* target, std::uint32_t ttl = 4500) {
  return DnsRecord{*parse_name("_b._tcp.local"), rr_type::PTR, CLASS_IN, false, ttl,
                   PtrData{*parse_name(target)}};
}
DnsRecord srv(std::uint16_t port, std::uint32_t ttl = 120) {
  return DnsRecord{*parse_name("I._b._tcp.local"),
                   rr_type::SRV,
                   CLASS_IN,
                   true,
                   ttl,
                   SrvData{0, 0, port, *parse_name("h.local")}};
}

const Asker ONE{{10, 77, 0, 1}, 5353};
const Asker TWO{{10, 77, 0, 2}, 5353};

// Each case starts from one multicast of srv(1) on interface 1 at t0. The gap is inclusive: 1000
// ms passes where 999 ms does not.
TEST(AnswerSchedule, ARecordIsMulticastOnceAGapPerInterface) {
  struct Case {
    const char* what;
    DnsRecord asked;
    unsigned interface_index;
    std::chrono::milliseconds since;
    std::chrono::milliseconds gap;
    bool may;
  };
  const TimePoint t0 = Clock::now();
  const Case cases[] = {
      {"just sent", srv(1), 1, 0ms, MULTICAST_GAP, false},
      {"a moment short of a second", srv(1), 1, 999ms, MULTICAST_GAP, false},
      {"a full second", srv(1), 1, 1000ms, MULTICAST_GAP, true},
      {"on another interface", srv(1), 2, 0ms, MULTICAST_GAP, true},
      {"other data", srv(2), 1, 0ms, MULTICAST_GAP, true},
      {"another lifetime is the same record", srv(1, 60), 1, 500ms, MULTICAST_GAP, false},
      {"probe defence after a quarter second", srv(1), 1, 250ms, PROBE_DEFENCE_GAP, true},
      {"probe defence too soon", srv(1), 1, 249ms, PROBE_DEFENCE_GAP, false},
  };
  for (const auto& c : cases) {
    AnswerSchedule schedule;
    schedule.multicast_sent(1, srv(1), t0);
    EXPECT_EQ(schedule.may_multicast(c.interface_index, c.asked, t0 + c.since, c.gap), c.may)
        << c.what;
  }
}

// One shared record is enough to delay the whole response, as other responders may answer at the
// same time. Truncation outweighs both kinds, since more known answers may follow.
TEST(AnswerSchedule, DelaysFollowWhatTheAnswersAreAndTruncation) {
  struct Case {
    const char* what;
    bool truncated;
    std::vector<DnsRecord> answers;
    std::chrono::milliseconds least;
    std::chrono::milliseconds most;
  };
  const Case cases[] = {
      {"only unique records: at once", false, {srv(1)}, 0ms, 0ms},
      {"a shared record among them", false, {srv(1), ptr("I._b._tcp.local")}, 20ms, 120ms},
      {"truncated, unique", true, {srv(1)}, 400ms, 500ms},
      {"truncated, shared", true, {ptr("I._b._tcp.local")}, 400ms, 500ms},
  };
  for (const auto& c : cases) {
    auto delay = answer_delay(c.truncated, c.answers);
    EXPECT_EQ(delay.least, c.least) << c.what;
    EXPECT_EQ(delay.most, c.most) << c.what;
  }
}

class Waiting : public ::testing::Test {
 protected:
  // The query may be answered from 20 to 120 ms after it came, and the moment picked is fixed at
  // 100 ms, so results do not depend on chance.
  void ask(const Asker& who, std::vector<DnsRecord> answers, std::chrono::milliseconds at,
           std::vector<DnsRecord> additionals = {}) {
    schedule.schedule(1, who, answers, additionals, t0 + at + 20ms, t0 + at + 120ms,
                      t0 + at + 100ms);
  }
  AnswerSchedule schedule;
  TimePoint t0 = Clock::now();
};

// The first query's window is 20 to 120 ms with its moment at 100, the second's 70 to 170 with its
// moment at 150. 100 lies in both windows, so one response goes out then, with A and B as answers.
TEST_F(Waiting, QueriesWhoseWindowsMeetShareOneResponseAtItsMoment) {
  ask(ONE, {ptr("A._b._tcp.local")}, 0ms, {srv(1), ptr("B._b._tcp.local")});
  ask(TWO, {ptr("B._b._tcp.local")}, 50ms);
  EXPECT_EQ(schedule.next_due(), t0 + 100ms);
  EXPECT_TRUE(schedule.take_due(t0 + 99ms).empty());
  auto due = schedule.take_due(t0 + 100ms);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].answers.size(), 2u);
  // An additional that became an answer is sent once.
  ASSERT_EQ(due[0].additionals.size(), 1u);
  EXPECT_EQ(due[0].additionals[0].type, rr_type::SRV);
  EXPECT_TRUE(schedule.empty());
}

// The second window runs from 220 to 320 ms, clear of the moment at 100, so the same record is
// handed out twice.
TEST_F(Waiting, AQueryOutsideTheWindowWaitsForItsOwnResponse) {
  ask(ONE, {ptr("A._b._tcp.local")}, 0ms);
  ask(TWO, {ptr("A._b._tcp.local")}, 200ms);
  EXPECT_EQ(schedule.take_due(t0 + 100ms).size(), 1u);
  EXPECT_FALSE(schedule.empty());
  EXPECT_EQ(schedule.take_due(t0 + 300ms).size(), 1u);
}

// A known answer withdraws only the wish of the asker that sent it. Half of 4500 is 2250, so a
// known lifetime of 2249 is too short to drop the answer.
TEST_F(Waiting, KnownAnswersDropOnlyWhatNoOtherAskerWants) {
  struct Case {
    const char* what;
    std::vector<Asker> askers;
    DnsRecord known;
    bool still_sent;
  };
  const Case cases[] = {
      {"the only asker knows it", {ONE}, ptr("A._b._tcp.local"), false},
      {"another asker still wants it", {ONE, TWO}, ptr("A._b._tcp.local"), true},
      {"known with under half its lifetime left", {ONE}, ptr("A._b._tcp.local", 2249), true},
      {"a different record is known", {ONE}, ptr("C._b._tcp.local"), true},
  };
  for (const auto& c : cases) {
    AnswerSchedule fresh;
    schedule = std::move(fresh);
    for (const auto& who : c.askers) ask(who, {ptr("A._b._tcp.local")}, 0ms);
    // As the continuation of a truncated query would: known answers and no question.
    schedule.known_answers(1, ONE, {c.known});
    EXPECT_EQ(schedule.take_due(t0 + 1s).size(), c.still_sent ? 1u : 0u) << c.what;
  }
}

// A copy heard with a shorter lifetime does not replace ours, as caches would forget it sooner.
TEST_F(Waiting, AnAnswerSomeoneElseSentCountsAsSent) {
  struct Case {
    const char* what;
    unsigned heard_on;
    DnsRecord heard;
    bool still_sent;
  };
  const Case cases[] = {
      {"the same record with our lifetime", 1, ptr("A._b._tcp.local"), false},
      {"with a shorter lifetime", 1, ptr("A._b._tcp.local", 100), true},
      {"on another interface", 2, ptr("A._b._tcp.local"), true},
  };
  for (const auto& c : cases) {
    AnswerSchedule fresh;
    schedule = std::move(fresh);
    ask(ONE, {ptr("A._b._tcp.local")}, 0ms);
    schedule.heard_response(c.heard_on, {c.heard}, t0 + 50ms);
    // Taking a response does not by itself count as a multicast, so the check below still allows
    // the record in the cases where it was handed out.
    EXPECT_EQ(schedule.take_due(t0 + 1s).size(), c.still_sent ? 1u : 0u) << c.what;
    // Heard on our link it was multicast there: the rate limit counts it.
    EXPECT_EQ(schedule.may_multicast(1, ptr("A._b._tcp.local"), t0 + 60ms), c.still_sent) << c.what;
  }
}

TEST(AnswerSchedule, TakeSendableKeepsWhatTheLimitLetsThroughAndCountsIt) {
  AnswerSchedule schedule;
  const TimePoint t0 = Clock::now();
  schedule.multicast_sent(1, srv(1), t0);
  auto sent = schedule.take_sendable(1, {srv(1), srv(2)}, t0 + 500ms);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<SrvData>(sent[0].data).port, 2);
  // srv(2) went out at 500 ms, so 1400 is only 900 ms later, while 1500 is a full second. The
  // refused try in between does not restart the gap.
  EXPECT_TRUE(schedule.take_sendable(1, {srv(2)}, t0 + 1400ms).empty());
  EXPECT_EQ(schedule.take_sendable(1, {srv(1), srv(2)}, t0 + 1500ms).size(), 2u);
}

}  // namespace
}  // namespace bf::mdns
