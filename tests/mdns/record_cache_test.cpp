/*
 * Checks how a cache of DNS records ages, flushes, refreshes and doubts what it holds, with no
 * sleeping: t0 is read once per test and later moments are offsets handed in as arguments. Records
 * enter through add with a lifetime and an interface number. Tests then ask find, due_refreshes or
 * known_answers about a chosen moment, or call expire to drop what has run out before counting.
 * Times within a test mostly move forward, as they would on a real link.
 */
#include "mdns/record_cache.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace bf::mdns {
namespace {

using namespace std::chrono_literals;

class Cache : public ::testing::Test {
 protected:
  // The name and target are fixed, so the port alone tells records apart: the same port again is
  // the same record refreshed, another port is a second record of that name. Flush is on by
  // default, so a test that wants several ports to live side by side must pass false.
  DnsRecord srv(std::uint16_t port, std::uint32_t ttl, bool flush = true) {
    return DnsRecord{*parse_name("I._t._tcp.local"),
                     rr_type::SRV,
                     CLASS_IN,
                     flush,
                     ttl,
                     SrvData{0, 0, port, *parse_name("h.local")}};
  }
  // The name is spelled in other letter case than in srv(), so each count also checks
  // case-insensitive lookup. Records past their end are not counted even when expire has not run.
  std::size_t live(TimePoint when) {
    return cache.find(*parse_name("i._T._tcp.local"), rr_type::SRV, when).size();
  }
  RecordCache cache;
  TimePoint t0 = Clock::now();
};

TEST_F(Cache, RecordsLiveForTheirTtlAndAreMatchedCaseInsensitively) {
  cache.add(srv(1, 10), 1, t0);
  EXPECT_EQ(live(t0 + 9s), 1u);
  // find gives the life that remains, not the TTL received: 10 s less the 4 s gone by is 6.
  EXPECT_EQ(cache.find(*parse_name("I._t._tcp.local"), rr_type::SRV, t0 + 4s).at(0).ttl, 6u);
  // The end is inclusive: a 10 s record is already gone at exactly t0 + 10 s.
  cache.expire(t0 + 10s);
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(Cache, AGoodbyeLeavesOneSecond) {
  cache.add(srv(1, 120), 1, t0);
  // TTL 0 is a goodbye. It moves the end from t0 + 120 s to t0 + 6 s, so the record is still there
  // at 5.9 s and gone at 6 s.
  cache.add(srv(1, 0), 1, t0 + 5s);
  EXPECT_EQ(live(t0 + 5s + 900ms), 1u);
  EXPECT_EQ(live(t0 + 6s), 0u);
}

TEST_F(Cache, CacheFlushEndsOlderRecordsOfTheNameAfterOneSecond) {
  cache.add(srv(1, 120), 1, t0);
  cache.add(srv(2, 120, false), 1, t0 + 5s);  // shared: both stay
  EXPECT_EQ(live(t0 + 5s), 2u);
  // This one carries the flush bit, so ports 1 and 2, heard 10 s and 5 s earlier, get one more
  // second: three records at t0 + 10 s, only port 3 at t0 + 11 s.
  cache.add(srv(3, 120), 1, t0 + 10s);
  EXPECT_EQ(live(t0 + 10s), 3u);
  auto later = cache.find(*parse_name("I._t._tcp.local"), rr_type::SRV, t0 + 11s);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(std::get<SrvData>(later[0].data).port, 3);
}

TEST_F(Cache, RefreshQuestionsComeOnceAtEachPointFromEightyPercent) {
  cache.add(srv(1, 100), 1, t0);
  auto all = [](const DnsRecord&) { return true; };
  EXPECT_TRUE(cache.due_refreshes(t0 + 79s, all).empty());
  // With a TTL of 100 s the points fall at 80, 85, 90 and 95 s. The moments asked about lie a few
  // seconds past a point, 83 for the first and 88 for the second, so the test does not depend on
  // the exact instant.
  auto first = cache.due_refreshes(t0 + 83s, all);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].type, rr_type::SRV);
  EXPECT_TRUE(cache.due_refreshes(t0 + 84s, all).empty());
  EXPECT_EQ(cache.due_refreshes(t0 + 88s, all).size(), 1u);
  EXPECT_EQ(cache.due_refreshes(t0 + 99s, all).size(), 1u);  // 90 and 95 % at once: one ask
  EXPECT_TRUE(cache.due_refreshes(t0 + 99s, all).empty());
  // A fresh answer starts the schedule again.
  cache.add(srv(1, 100), 1, t0 + 99s);
  // Heard again at t0 + 99 s, its 80 % point moves to t0 + 179 s: nothing at 170 s, one question
  // at 183 s.
  EXPECT_TRUE(cache.due_refreshes(t0 + 170s, all).empty());
  EXPECT_EQ(cache.due_refreshes(t0 + 183s, all).size(), 1u);
}

TEST_F(Cache, KnownAnswersHoldOnlyRecordsWithMoreThanHalfTheirLifeLeft) {
  cache.add(srv(1, 100), 1, t0);
  // At 40 s it has 60 of 100 s left and is listed; at 60 s only 40 are left and it is not.
  EXPECT_EQ(cache.known_answers(*parse_name("i._t._tcp.local"), rr_type::SRV, t0 + 40s).size(), 1u);
  EXPECT_TRUE(cache.known_answers(*parse_name("i._t._tcp.local"), rr_type::SRV, t0 + 60s).empty());
}

TEST_F(Cache, AFloodCannotGrowItAndTheNewestStay) {
  for (std::size_t i = 0; i < RecordCache::CAPACITY + 100; ++i) {
    // Without the flush bit, or each new port would end the ones before it. The steps of 1 ms give
    // the records a clear order of age.
    cache.add(srv(static_cast<std::uint16_t>(i), 120, false), 1, t0 + std::chrono::milliseconds(i));
  }
  EXPECT_EQ(cache.size(), RecordCache::CAPACITY);
  // The record heard longest ago made room; the last one is there.
  auto later = t0 + 10s;
  auto has_port = [&](std::uint16_t port) {
    auto all = cache.find(*parse_name("I._t._tcp.local"), rr_type::SRV, later);
    return std::any_of(all.begin(), all.end(),
                       [&](const DnsRecord& r) { return std::get<SrvData>(r.data).port == port; });
  };
  EXPECT_FALSE(has_port(0));
  EXPECT_TRUE(has_port(static_cast<std::uint16_t>(RecordCache::CAPACITY + 99)));
}

TEST_F(Cache, LifetimesAreCappedAtSeventyFiveMinutes) {
  // The TTL asks for about 68 years; the cap of 4500 s decides instead.
  cache.add(srv(1, 0x7FFFFFFF), 1, t0);
  EXPECT_EQ(live(t0 + 4499s), 1u);
  EXPECT_EQ(live(t0 + 4500s), 0u);
}

TEST_F(Cache, CacheFlushActsOnlyOnItsOwnInterface) {
  cache.add(srv(1, 120), 1, t0);
  cache.add(srv(1, 120), 2, t0);
  // The flush ends port 1 on interface 2 at t0 + 6 s. At 7 s that leaves port 1 from interface 1
  // and port 2 from interface 2.
  cache.add(srv(2, 120), 2, t0 + 5s);
  // Interface 1 still has port 1, and the same record heard on both is listed once.
  auto later = cache.find(*parse_name("I._t._tcp.local"), rr_type::SRV, t0 + 7s);
  ASSERT_EQ(later.size(), 2u);
  cache.flush_interface(1);
  later = cache.find(*parse_name("I._t._tcp.local"), rr_type::SRV, t0 + 7s);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(std::get<SrvData>(later[0].data).port, 2);
}

DnsMessage query_for(const DnsName& name, std::uint16_t type, std::vector<DnsRecord> known = {}) {
  DnsMessage query;
  query.questions.push_back(DnsQuestion{name, type, CLASS_IN, false});
  // A querier lists the answers it already has in the answer section, which tells owners not to
  // repeat them.
  query.answers = std::move(known);
  return query;
}

// Section 10.5: queries our record should have answered, unanswered for the doubt wait. Not
// those within a second of hearing it: its owner may not multicast it again so soon (section
// 6), so silence then proves nothing.
TEST_F(Cache, UnansweredQueriesFlushARecord) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    int queries;
    bool answered;
    bool listed_as_known;
    unsigned interface_index;
    milliseconds first = 1s;  // after the record was heard
    milliseconds apart = 1s;
    bool flushed;
  };
  const Case cases[] = {
      {"two unanswered queries", 2, false, false, 1, 1s, 1s, true},
      {"one query only", 1, false, false, 1, 1s, 1s, false},
      {"answered in between", 2, true, false, 1, 1s, 1s, false},
      {"listed as a known answer", 2, false, true, 1, 1s, 1s, false},
      {"seen on another interface", 2, false, false, 2, 1s, 1s, false},
      {"within a second of its last multicast", 3, false, false, 1, 200ms, 300ms, false},
      {"one within the second, two after", 3, false, false, 1, 500ms, 600ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The doubt wait is 10 s and runs from the first query that counts. With queries at 1 s and 2
    // s the record goes at 11 s; in the last case 0.5 s is too early to count, 1.1 s is the first,
    // and the wait ends at 11.1 s, just when the test looks.
    RecordCache fresh(10s);
    fresh.add(srv(1, 120), 1, t0);
    std::vector<DnsRecord> known;
    if (c.listed_as_known) known.push_back(srv(1, 120));
    auto query = query_for(*parse_name("i._t._tcp.local"), rr_type::SRV, known);
    for (int i = 0; i < c.queries; ++i) {
      const auto at = t0 + c.first + c.apart * i;
      fresh.observe_query(query, c.interface_index, at);
      if (c.answered) fresh.add(srv(1, 120), 1, at + 100ms);
    }
    fresh.expire(t0 + 11s + 100ms);
    auto left = fresh.find(*parse_name("i._t._tcp.local"), rr_type::SRV, t0 + 11s + 100ms);
    EXPECT_EQ(left.empty(), c.flushed);
  }
}

// Section 10.4: a record in doubt goes at the deadline unless it is heard again.
TEST_F(Cache, DoubtedRecordsGoUnlessHeardAgain) {
  cache.add(srv(1, 120), 1, t0);
  cache.add(srv(2, 120, false), 1, t0);
  auto port_one = [](const DnsRecord& r) { return std::get<SrvData>(r.data).port == 1; };
  EXPECT_EQ(cache.doubt(*parse_name("i._t._tcp.local"), rr_type::SRV, t0 + 10s, port_one), 1u);
  // Not offered as a known answer while in doubt, so its owner answers.
  EXPECT_EQ(cache.known_answers(*parse_name("i._t._tcp.local"), rr_type::SRV, t0 + 1s).size(), 1u);
  cache.expire(t0 + 10s);
  EXPECT_EQ(live(t0 + 10s), 1u);

  // Without a predicate the doubt covers what is left of the name, here port 2. Hearing it at 15
  // s, before the deadline of 20 s, clears the doubt.
  cache.doubt(*parse_name("i._t._tcp.local"), rr_type::SRV, t0 + 20s);
  cache.add(srv(2, 120, false), 1, t0 + 15s);
  cache.expire(t0 + 20s);
  EXPECT_EQ(live(t0 + 20s), 1u);
}

}  // namespace
}  // namespace bf::mdns
