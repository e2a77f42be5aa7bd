/*
 * Drives an EngineState directly and checks what readers of it see: the published snapshot, the
 * history file and the news counter. Tests that change the engine's fields by hand call
 * publish_snapshot before they read with copy_snapshot, while update_transfer and fail_transfers
 * are expected to publish and save by themselves. The fixture's tests share one pattern of a fresh
 * engine over a temporary folder. The progress tests own their engine through a shared_ptr
 * instead, so that they can drop it and watch through a weak_ptr when it dies. The last tests
 * check identifiers and the clock, which need no engine.
 */
#include "manager/state/engine_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "manager/connections/connection.h"
#include "manager/connections/connection_owner.h"
#include "manager/state/history.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>
#endif

namespace bf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Threads of this process right now.
std::size_t thread_count() {
#ifdef _WIN32
  // A thread snapshot covers the whole system whatever process id is passed, so the loop below has
  // to pick out this process's threads by their owner.
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = ::GetCurrentProcessId();
  std::size_t count = 0;
  THREADENTRY32 entry{};
  // Thread32First fails unless dwSize holds the size of the structure.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more;
       more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
  }
  ::CloseHandle(snapshot);
  return count;
#else
  std::error_code error;
  std::size_t count = 0;
  // The directory has one entry for each thread. The error_code forms end the loop on a failure
  // where the plain ones would throw.
  for (fs::directory_iterator it("/proc/self/task", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
#endif
}

class EngineStateTest : public ::testing::Test {
 protected:
  // Each test gets its own fixture object and so its own folder; a history file found there was
  // written by that test.
  EngineStateTest() { engine.config_dir = test::make_temp_folder("bf-engine-"); }
  ~EngineStateTest() override {
    // A destructor must not throw, so a folder that cannot be removed is passed over.
    std::error_code ignored;
    fs::remove_all(engine.config_dir, ignored);
  }
  fs::path history_file() const { return engine.config_dir / "transfer_history.json"; }

  // An unfinished incoming transfer with just enough filled in to be told apart by its id.
  static TransferRecord record(std::string id) {
    TransferRecord r;
    r.id = std::move(id);
    r.name = "f";
    r.peer_name = "p";
    r.direction = "RECEIVING";
    r.state = "TRANSFERRING";
    return r;
  }

  EngineState engine;
};

// Peers that share a display name get the part of their id after its last dash appended:
// "DESK-7-3fa8" named "DESK-7" becomes "DESK-7-3fa8", not "DESK-7-7-3fa8". An id without such a
// part leaves the name alone, so two peers can still end up equal, as "plain" and "trailing-" do.
TEST_F(EngineStateTest, SnapshotMakesEqualNamesDistinct) {
  struct Case {
    std::string_view name;
    std::vector<Peer> peers;
    std::vector<std::string> want;
  } cases[] = {
      {"suffix after the last dash",
       {{"Office-3f2a", "Office"}, {"Office-91c0", "Office"}},
       {"Office-3f2a", "Office-91c0"}},
      {"names with dashes",
       {{"DESK-7-3fa8", "DESK-7"}, {"DESK-7-0b1c", "DESK-7"}},
       {"DESK-7-3fa8", "DESK-7-0b1c"}},
      {"unique names stay",
       {{"Lab-1", "Lab"}, {"Lab-2", "Lab"}, {"Desk-9", "Desk"}},
       {"Lab-1", "Lab-2", "Desk"}},
      {"no dash or nothing after it",
       {{"plain", "Same"}, {"trailing-", "Same"}, {"x-y", "Same"}},
       {"Same", "Same", "Same-y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine.peers = c.peers;
    publish_snapshot(engine);
    std::vector<std::string> names;
    for (const Peer& p : copy_snapshot(engine).peers) names.push_back(p.display_name);
    EXPECT_EQ(names, c.want);
    EXPECT_EQ(engine.peers, c.peers);  // only the snapshot's copy is renamed
  }
}

TEST_F(EngineStateTest, LivePhotoOfferIsListedOnlyWhenComplete) {
  PendingOffer photo;
  photo.offer_key = "group";
  photo.transfer_ids = {"t1"};
  photo.group_id = "group";
  // Two parts are expected but transfer_ids names one, so the offer has to stay hidden at first.
  photo.part_count = 2;
  photo.is_live_photo = true;
  PendingOffer plain;
  plain.offer_key = "t9";
  plain.transfer_ids = {"t9"};
  plain.connection_id = 7;
  engine.pending_offers = {{"group", photo}, {"t9", plain}};
  publish_snapshot(engine);
  auto offers = copy_snapshot(engine).offers;
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].offer_key, "t9");

  // The second id brings the list up to part_count, and the next publish must show the offer.
  engine.pending_offers["group"].transfer_ids.push_back("t2");
  publish_snapshot(engine);
  offers = copy_snapshot(engine).offers;
  ASSERT_EQ(offers.size(), 2u);
  // The cast limits the comparison to the OfferView part of the pending offer, leaving out what
  // only PendingOffer adds.
  EXPECT_EQ(offers[0], static_cast<const OfferView&>(engine.pending_offers["group"]));
}

TEST_F(EngineStateTest, AnyConnectedNeedsAHello) {
  // Default-made sockets are enough, since nothing is sent or read here.
  auto connection = std::make_shared<Connection>("incoming-1", Socket(), Socket());
  engine.connections[connection->id()] = connection;
  publish_snapshot(engine);
  EXPECT_FALSE(copy_snapshot(engine).any_connected);
  // Stands in for the hello: it ties the connection to a device id. Being in the connections map
  // was not enough to count as connected.
  ASSERT_TRUE(settle_duplicate_connections(engine, *connection, "Office-3f2a"));
  publish_snapshot(engine);
  EXPECT_TRUE(copy_snapshot(engine).any_connected);
}

TEST_F(EngineStateTest, StatusTextSurvivesPublishUntilCleared) {
  set_status_text(engine, "first");
  // The second text replaces the first, and the publish that follows must not wipe it.
  set_status_text(engine, "当前没有已连接的设备");
  publish_snapshot(engine);
  EXPECT_EQ(copy_snapshot(engine).status_text, "当前没有已连接的设备");
  clear_status_text(engine);
  EXPECT_FALSE(copy_snapshot(engine).status_text);
}

TEST_F(EngineStateTest, InsertKeepsTheFiftyNewest) {
  // Records go in at the front, so after r0 to r50 the list runs from r50 down to r1 and r0 has
  // been dropped.
  for (int i = 0; i < 51; ++i) insert_transfer(engine, record("r" + std::to_string(i)));
  ASSERT_EQ(engine.transfers.size(), MAX_TRANSFERS);
  EXPECT_EQ(engine.transfers.front().id, "r50");
  EXPECT_EQ(engine.transfers.back().id, "r1");
}

// Progress is held to 0.0 through 1.0. NaN needs its own case because every ordered comparison
// with it is false, so a plain pair of bounds checks would let it through.
TEST_F(EngineStateTest, UpdateClampsProgressAndSetsTheState) {
  struct Case {
    double progress;
    TransferState state;
    double want_progress;
    std::string_view want_state;
  } cases[] = {
      {1.7, TransferState::Completed, 1.0, "COMPLETED"},
      {-0.2, TransferState::Failed, 0.0, "FAILED"},
      {0.5, TransferState::Transferring, 0.5, "TRANSFERRING"},
      {std::numeric_limits<double>::quiet_NaN(), TransferState::Transferring, 0.0, "TRANSFERRING"},
  };
  insert_transfer(engine, record("r"));
  // All cases update the same record, so it also goes from COMPLETED to FAILED and back to
  // TRANSFERRING; an ended state does not lock it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_state);
    update_transfer(engine, "r", c.progress, c.state, "", std::nullopt);
    EXPECT_EQ(engine.transfers[0].progress, c.want_progress);
    EXPECT_EQ(engine.transfers[0].state, c.want_state);
    EXPECT_EQ(copy_snapshot(engine).transfers, engine.transfers);
  }
  // Inserting alone writes no file, as UpdateOfAnUnknownRecordOnlyPublishes shows, so this one
  // comes from the updates.
  EXPECT_TRUE(fs::exists(history_file()));
}

TEST_F(EngineStateTest, UpdateKeepsTheOldErrorAndReplacesTheLocation) {
  insert_transfer(engine, record("r"));
  update_transfer(engine, "r", 0.0, TransferState::Failed, "连接已断开：reset", std::nullopt);
  // An empty message means "no new error" and must not erase the reason already stored.
  update_transfer(engine, "r", 0.0, TransferState::Failed, "", std::nullopt);
  EXPECT_EQ(engine.transfers[0].error_message, "连接已断开：reset");

  update_transfer(engine, "r", 1.0, TransferState::Completed, "",
                  Location{"/a/b.jpg", "image/jpeg"});
  // A missing location likewise keeps the stored one, whereas a given one replaces path and MIME
  // type together.
  update_transfer(engine, "r", 1.0, TransferState::Completed, "", std::nullopt);
  EXPECT_EQ(engine.transfers[0].location_path, "/a/b.jpg");
  EXPECT_EQ(engine.transfers[0].location_mime_type, "image/jpeg");
  update_transfer(engine, "r", 1.0, TransferState::Completed, "", Location{"/c", "text/plain"});
  EXPECT_EQ(engine.transfers[0].location_path, "/c");
  EXPECT_EQ(engine.transfers[0].location_mime_type, "text/plain");
}

TEST_F(EngineStateTest, UpdateOfAnUnknownRecordOnlyPublishes) {
  insert_transfer(engine, record("r"));
  // Changed by hand without a publish, so the snapshot can only show this peer if the update below
  // publishes.
  engine.peers = {{"Office-1", "Office"}};
  update_transfer(engine, "other", 1.0, TransferState::Completed, "e", std::nullopt);
  EXPECT_FALSE(fs::exists(history_file()));
  EXPECT_EQ(engine.transfers[0].state, "TRANSFERRING");
  EXPECT_EQ(copy_snapshot(engine).peers, engine.peers);
}

// Progress alone is saved and published a little later, coalesced; anything else at once.
// Publishes run on many threads at once (readers, the sender, the command loop), and the one
// that copied first may store last: the view must still end with the newer copy.
TEST_F(EngineStateTest, AnOlderCopyNeverReplacesANewerOneInTheSnapshot) {
  auto rename_peer = [&](std::string name) {
    std::scoped_lock lock(engine.peers_mutex);
    engine.peers[0].display_name = std::move(name);
  };
  engine.peers.push_back(Peer{"p", "", PeerStatus::Nearby});
  rename_peer("before");
  // Copying and storing are called apart to replay, on one thread, two publishers that overtake
  // each other. The stores come in reverse order, so the older copy must be recognised as older
  // and discarded.
  PublishedCopy older = copy_for_publish(engine);
  rename_peer("after");
  PublishedCopy newer = copy_for_publish(engine);
  store_published(engine, std::move(newer));
  store_published(engine, std::move(older));
  EXPECT_EQ(copy_snapshot(engine).peers.at(0).display_name, "after");
  // A publish after both still shows its own change.
  rename_peer("later");
  publish_snapshot(engine);
  EXPECT_EQ(copy_snapshot(engine).peers.at(0).display_name, "later");
}

TEST(ProgressUpdates, ReachDiskAndSnapshotSoonWhileStateChangesGoAtOnce) {
  fs::path folder = test::make_temp_folder("bf-progress-");
  auto engine = std::make_shared<EngineState>();
  engine->config_dir = folder;
  auto on_disk = [&] {
    auto records = load_history(folder);
    // An empty history gives a blank record, so the expectations fail instead of indexing past the
    // end.
    return records.empty() ? TransferRecord{} : records[0];
  };
  // Loading turns unfinished records into failures; look at the raw text instead.
  auto disk_says = [&](std::string_view member) {
    std::ifstream in(fs::path(folder) / "transfer_history.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.find(member) != std::string::npos;
  };
  // Polls for about two seconds at most (400 times 5 ms) and asks once more at the end, so a
  // condition must stay true once it has become true.
  auto eventually = [](const std::function<bool()>& done) {
    for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(5ms);
    return done();
  };

  TransferRecord r;
  r.id = "r";
  r.name = "f";
  r.peer_name = "p";
  r.direction = "RECEIVING";
  r.state = "TRANSFERRING";
  insert_transfer(*engine, r);
  save_history(*engine);
  // A burst of progress without a state change. The last value is 40 / 40.0, exactly 1.0, which
  // the text search and the equality check below rely on.
  for (int i = 1; i <= 40; ++i) {
    update_transfer(*engine, "r", i / 40.0, TransferState::Transferring, "", std::nullopt);
  }
  // With no later change at all, the last progress still arrives.
  EXPECT_TRUE(eventually([&] { return disk_says("\"progress\":1.0,"); }));
  EXPECT_TRUE(eventually([&] { return copy_snapshot(*engine).transfers[0].progress == 1.0; }));

  // A change of state is checked without waiting, on disk and in the snapshot.
  update_transfer(*engine, "r", 1.0, TransferState::Completed, "", Location{"/x", "text/plain"});
  EXPECT_EQ(on_disk().state, "COMPLETED");
  EXPECT_EQ(copy_snapshot(*engine).transfers[0].state, "COMPLETED");
  // An id without a record must not keep the others in the list from being failed.
  fail_transfers(*engine, {"r", "unknown"}, "连接已断开");
  EXPECT_EQ(on_disk().state, "FAILED");
  EXPECT_EQ(on_disk().error_message, "连接已断开");
  EXPECT_EQ(copy_snapshot(*engine).transfers[0].error_message, "连接已断开");

  std::weak_ptr<EngineState> weak = engine;
  engine.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  fs::remove_all(folder);
}

// A program that lets go of its engine ends at once: the timers of a pending progress save and
// publish hold no reference to the engine.
TEST(ProgressUpdates, APendingTimerDoesNotKeepTheEngineAlive) {
  fs::path folder = test::make_temp_folder("bf-progress-timer-");
  auto engine = std::make_shared<EngineState>();
  engine->config_dir = folder;
  TransferRecord r;
  r.id = "r";
  r.direction = "RECEIVING";
  r.state = "TRANSFERRING";
  insert_transfer(*engine, r);
  // A runtime may start a helper thread of its own with the program's first thread
  // (ThreadSanitizer does, and keeps it): one started and joined here comes before the count.
  std::thread([] {}).join();
  // The baseline for both later checks, taken before any timer can be armed.
  const std::size_t threads_before = thread_count();
  // The first change runs at once; the second, inside the interval, arms the timers.
  update_transfer(*engine, "r", 0.1, TransferState::Transferring, "", std::nullopt);
  update_transfer(*engine, "r", 0.2, TransferState::Transferring, "", std::nullopt);
  // Proves that timers are really pending; without it the expiry check below could pass for want
  // of any timer.
  EXPECT_GT(thread_count(), threads_before);
  std::weak_ptr<EngineState> weak = engine;
  engine.reset();
  EXPECT_TRUE(weak.expired());
  // The timers wake later, find the engine gone and end without saving its pending progress.
  auto timers_ended = [&] {
    // Waits up to about five seconds (1000 times 5 ms) for the count to fall back to the baseline.
    for (int i = 0; i < 1000 && thread_count() > threads_before; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    return thread_count() <= threads_before;
  };
  EXPECT_TRUE(timers_ended());
  auto on_disk = load_history(folder);
  ASSERT_EQ(on_disk.size(), 1u);
  // 0.1 was saved at once, while 0.2 was still pending when the engine went and is lost.
  EXPECT_EQ(on_disk[0].progress, 0.1);
  fs::remove_all(folder);
}

// The command-line tool waits for news instead of polling: a transfer's end, a publish and a
// status text each wake it; nothing else does.
TEST(EngineNews, EndsPublishesAndStatusTextsWakeAWaiter) {
  EngineState engine;
  // Read before the thread starts, so news that arrives before the wait begins still counts as
  // new.
  std::uint64_t seen = news_count(engine);
  std::thread ender([&] {
    std::this_thread::sleep_for(20ms);
    count_transfer_end(engine, engine.sends_ended, TransferState::Completed);
  });
  EXPECT_TRUE(wait_for_news(engine, seen, 10s));
  ender.join();
  EXPECT_EQ(engine.sends_ended.completed.load(), 1u);

  seen = news_count(engine);
  // Nothing has happened since the count was read, so the wait runs out and returns false.
  EXPECT_FALSE(wait_for_news(engine, seen, 1ms));
  publish_snapshot(engine);
  // A zero timeout suffices because the publish came first: the wait compares counts and does not
  // depend on being asleep when the news arrives.
  EXPECT_TRUE(wait_for_news(engine, seen, 0ms));
  seen = news_count(engine);
  set_status_text(engine, "x");
  EXPECT_TRUE(wait_for_news(engine, seen, 0ms));
}

TEST(Identifiers, UuidIsVersionFourLowercaseText) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = new_uuid_text();
    // Stops the test on a wrong length, before the fixed positions below are indexed.
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t j = 0; j < id.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        EXPECT_EQ(id[j], '-');
      } else {
        EXPECT_TRUE(std::isdigit(id[j]) || (id[j] >= 'a' && id[j] <= 'f')) << id;
      }
    }
    // Position 14 opens the third group and holds the version. Position 19 opens the fourth, where
    // the variant's leading bits 10 allow just 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// The bounds also catch a wrong unit: seconds would fall far below the lower one, microseconds far
// above the upper one.
TEST(Identifiers, ClockIsMillisecondsSince1970) {
  // 2020-01-01 and 2100-01-01.
  EXPECT_GT(now_ms(), 1'577'836'800'000);
  EXPECT_LT(now_ms(), 4'102'444'800'000);
}

}  // namespace
}  // namespace bf
