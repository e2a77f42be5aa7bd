// Writing to peers: a peer that stops reading holds up nothing but its own connection, which
// closes after the write timeout.
#include <future>
#include <string>

#include "engine_fixture.h"
#include "manager/engine/command_loop.h"
#include "manager/transfers/receive.h"

namespace bf::test {
namespace {

// Runs `work` on another thread and reports whether it finished within `timeout`: a command
// that blocks on a peer's socket shows up as a failure here rather than as a hung test.
bool finishes_within(std::function<void()> work, std::chrono::milliseconds timeout = 5s) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([work = std::move(work), done] {
    work();
    done->set_value();
  }).detach();
  return finished.wait_for(timeout) == std::future_status::ready;
}

class StalledPeer : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    shorten_write_timeout();
    files = home.path() / "files";
    std::filesystem::create_directories(files);
    // More than the loopback socket buffers of both ends hold, so the engine's writes stall.
    big = files / "big.bin";
    write_file(big, pattern_bytes(48u << 20, 3));

    stalled = greeted_peer("Stalled-1", "Stalled");
    reading = greeted_peer("Reading-2", "Reading");
    execute_command(*engine, SendFiles{std::string("Stalled-1"), {big}});
    auto offer = stalled->read_type(wire::FILE_OFFER);
    ASSERT_TRUE(offer);
    big_id = *text_member(*offer, wire::TRANSFER_ID);
    stalled->send(build_transfer_message(wire::FILE_ACCEPT, big_id));
    // From here on the stalled peer reads nothing. Wait until the stream is under way.
    ASSERT_TRUE(wait_until([&] {
      auto r = find_record(*engine, [&](const TransferRecord& t) { return t.id == big_id; });
      return r && r->state == state_word::TRANSFERRING && r->progress > 0.0;
    }));
  }
  // The timeout is read when a connection is made, so it is set before the peers connect.
  void shorten_write_timeout() {
    stop_networking(*engine);
    engine->write_timeout = 2s;
    start_networking(engine);
    ASSERT_NE(port(), 0);
  }

  std::filesystem::path files;
  std::filesystem::path big;
  std::string big_id;
  std::unique_ptr<FakePeer> stalled;
  std::unique_ptr<FakePeer> reading;
};

TEST_F(StalledPeer, OffersAnswersAndTextsToAnotherPeerGoOutAtOnce) {
  auto small = files / "note.txt";
  write_file(small, pattern_bytes(10, 4));
  ASSERT_TRUE(finishes_within([&] {
    execute_command(*engine, SendText{"still here", "Reading-2"});
    execute_command(*engine, SendFiles{std::string("Reading-2"), {small}});
  }));
  auto text = reading->read_type(wire::TEXT_MESSAGE);
  ASSERT_TRUE(text);
  EXPECT_EQ(string_member(*text, wire::TEXT), "still here");
  EXPECT_TRUE(reading->read_type(wire::FILE_OFFER));

  // An answer to the reading peer's offer goes out too.
  reading->send(build_file_offer("offer-from-reading", "photo.jpg", 5, "image/jpeg"));
  ASSERT_TRUE(wait_until([&] { return copy_snapshot(*engine).offers.size() == 1; }));
  ASSERT_TRUE(finishes_within([&] {
    execute_command(*engine, AcceptOffer{"offer-from-reading"});
    // Offers to the stalled peer only queue behind its stream; the command still returns.
    execute_command(*engine, SendFiles{std::string("Stalled-1"), {small}});
  }));
  auto accept = reading->read_type(wire::FILE_ACCEPT);
  ASSERT_TRUE(accept);
  EXPECT_EQ(text_member(*accept, wire::TRANSFER_ID), "offer-from-reading");
}

TEST_F(StalledPeer, ConnectionClosesAfterTheWriteTimeoutAndItsTransferFails) {
  ASSERT_TRUE(wait_until(
      [&] {
        auto r = find_record(*engine, [&](const TransferRecord& t) { return t.id == big_id; });
        return r && r->state == state_word::FAILED;
      },
      10s));
  auto failed = find_record(*engine, [&](const TransferRecord& t) { return t.id == big_id; });
  EXPECT_EQ(failed->error_message, WRITE_STALLED_TEXT);
  EXPECT_TRUE(wait_until(
      [&] { return status() == std::string("与 Stalled 的连接已断开：") + WRITE_STALLED_TEXT; }));
  auto peer = find_peer(*engine, "Stalled-1");
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->status, PeerStatus::Nearby);
  // The other peer's connection is untouched.
  execute_command(*engine, SendText{"after", "Reading-2"});
  EXPECT_TRUE(reading->read_type(wire::TEXT_MESSAGE));
}

TEST_F(StalledPeer, RefreshStillWorks) {
  ASSERT_TRUE(finishes_within([&] {
    stop_networking(*engine);
    start_networking(engine);
  }));
  EXPECT_NE(port(), 0);
  EXPECT_EQ(connection_count(*engine), 0u);
  EXPECT_TRUE(reading->closed_by_engine());
  // The new run takes peers again.
  FakePeer next(port());
  EXPECT_TRUE(next.read_type(wire::HELLO));
}

}  // namespace
}  // namespace bf::test
