#include "mdns/record_cache.h"

#include <gtest/gtest.h>

namespace bf::mdns {
namespace {

using namespace std::chrono_literals;

class Cache : public ::testing::Test {
 protected:
  DnsRecord srv(std::uint16_t port, std::uint32_t ttl, bool flush = true) {
    return DnsRecord{*parse_name("I._t._tcp.local"),
                     rr_type::SRV,
                     CLASS_IN,
                     flush,
                     ttl,
                     SrvData{0, 0, port, *parse_name("h.local")}};
  }
  std::size_t live(TimePoint when) {
    return cache.find(*parse_name("i._T._tcp.local"), rr_type::SRV, when).size();
  }
  RecordCache cache;
  TimePoint t0 = Clock::now();
};

TEST_F(Cache, RecordsLiveForTheirTtlAndAreMatchedCaseInsensitively) {
  cache.add(srv(1, 10), t0);
  EXPECT_EQ(live(t0 + 9s), 1u);
  EXPECT_EQ(cache.find(*parse_name("I._t._tcp.local"), rr_type::SRV, t0 + 4s).at(0).ttl, 6u);
  cache.expire(t0 + 10s);
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(Cache, AGoodbyeLeavesOneSecond) {
  cache.add(srv(1, 120), t0);
  cache.add(srv(1, 0), t0 + 5s);
  EXPECT_EQ(live(t0 + 5s + 900ms), 1u);
  EXPECT_EQ(live(t0 + 6s), 0u);
}

TEST_F(Cache, CacheFlushEndsOlderRecordsOfTheNameAfterOneSecond) {
  cache.add(srv(1, 120), t0);
  cache.add(srv(2, 120, false), t0 + 5s);  // shared: both stay
  EXPECT_EQ(live(t0 + 5s), 2u);
  cache.add(srv(3, 120), t0 + 10s);
  EXPECT_EQ(live(t0 + 10s), 3u);
  auto later = cache.find(*parse_name("I._t._tcp.local"), rr_type::SRV, t0 + 11s);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(std::get<SrvData>(later[0].data).port, 3);
}

TEST_F(Cache, RefreshQuestionsComeOnceAtEachPointFromEightyPercent) {
  cache.add(srv(1, 100), t0);
  auto all = [](const DnsRecord&) { return true; };
  EXPECT_TRUE(cache.due_refreshes(t0 + 79s, all).empty());
  auto first = cache.due_refreshes(t0 + 83s, all);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].type, rr_type::SRV);
  EXPECT_TRUE(cache.due_refreshes(t0 + 84s, all).empty());
  EXPECT_EQ(cache.due_refreshes(t0 + 88s, all).size(), 1u);
  EXPECT_EQ(cache.due_refreshes(t0 + 99s, all).size(), 1u);  // 90 and 95 % at once: one ask
  EXPECT_TRUE(cache.due_refreshes(t0 + 99s, all).empty());
  // A fresh answer starts the schedule again.
  cache.add(srv(1, 100), t0 + 99s);
  EXPECT_TRUE(cache.due_refreshes(t0 + 170s, all).empty());
  EXPECT_EQ(cache.due_refreshes(t0 + 183s, all).size(), 1u);
}

TEST_F(Cache, KnownAnswersHoldOnlyRecordsWithMoreThanHalfTheirLifeLeft) {
  cache.add(srv(1, 100), t0);
  EXPECT_EQ(cache.known_answers(*parse_name("i._t._tcp.local"), rr_type::SRV, t0 + 40s).size(), 1u);
  EXPECT_TRUE(cache.known_answers(*parse_name("i._t._tcp.local"), rr_type::SRV, t0 + 60s).empty());
}

TEST_F(Cache, AFloodCannotGrowItWithoutBound) {
  for (std::size_t i = 0; i < RecordCache::CAPACITY + 100; ++i) {
    cache.add(srv(static_cast<std::uint16_t>(i), 120, false), t0);
  }
  EXPECT_EQ(cache.size(), RecordCache::CAPACITY);
}

}  // namespace
}  // namespace bf::mdns
