// Frames from real sockets within bounds of time and memory: a frame has its time from its first
// byte, a data frame is written in chunks as it arrives, and large control frames share the
// engine's budget.
#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "manager/engine/command_loop.h"
#include "manager/transfers/receive.h"
#include "protocol/frame_reader.h"

namespace bf::test {
namespace {

constexpr auto FRAME_TIME = 2s;
// A large control frame in these tests; the budget holds two at once.
constexpr std::size_t LARGE = 256 * 1024;

class FrameLimitsTest : public EngineTest {
 protected:
  void SetUp() override {
    engine = make_engine(home.path() / "a", "Desk", "a1a1");
    engine->peer_timeouts = PeerTimeouts{10s, FRAME_TIME};
    // Room for two large frames at once, not three.
    engine->control_frame_budget.set_limit(2 * LARGE * CONTROL_FRAME_COST_PER_BYTE + 1);
    start_networking(engine);
    ASSERT_NE(engine->listen_port.load(), 0);
  }
  bool text_shown(const std::string& message_id) {
    return wait_until([&] {
      for (const auto& t : copy_snapshot(*engine).received_texts) {
        if (t.message_id == message_id) return true;
      }
      return false;
    });
  }
  // An offer of ours waits on `peer`, so that losing its connection is said on the status line
  // (with the device's name and the reason) rather than passing quietly.
  void offer_to(FakePeer& peer, const std::string& peer_id) {
    const auto file = home.path() / ("for-" + peer_id + ".txt");
    write_file(file, {1});
    execute_command(*engine, SendFiles{peer_id, {file}});
    ASSERT_TRUE(peer.read_type(wire::FILE_OFFER));
  }
  // A control frame of `size` payload bytes: valid JSON that the reader ignores.
  static std::vector<std::uint8_t> large_control_frame(std::size_t size) {
    std::string json = "{\"pad\":\"" + std::string(size - 1 - 10, 'x') + "\"}";
    std::vector<std::uint8_t> payload(1 + json.size(), 1);
    std::copy(json.begin(), json.end(), payload.begin() + 1);
    EXPECT_EQ(payload.size(), size);
    return encode_frame(payload).value();
  }
};

TEST_F(FrameLimitsTest, FrameTimeRunsFromItsFirstByte) {
  const auto frame = encode_control_frame(build_text_message("m1", "slow")).value();
  ASSERT_GT(frame.size() * 100ms, FRAME_TIME + 1s);

  // Every byte well inside the frame's time, the frame as a whole not.
  auto trickler = greeted_peer("Phone-77");
  offer_to(*trickler, "Phone-77");
  for (std::uint8_t byte : frame) {
    if (trickler->closed_by_engine(100ms)) break;
    trickler->send_raw({byte});
  }
  EXPECT_TRUE(trickler->closed_by_engine(5s));
  EXPECT_TRUE(wait_until([&] {
    return status() == "与 Phone 的连接已断开：" + io_error_from_errno(ETIMEDOUT).text;
  })) << status().value_or("");

  // Slow but complete inside its time.
  auto slow = greeted_peer("Tablet-9");
  const std::size_t third = frame.size() / 3;
  slow->send_raw({frame.begin(), frame.begin() + third});
  std::this_thread::sleep_for(300ms);
  slow->send_raw({frame.begin() + third, frame.begin() + 2 * third});
  std::this_thread::sleep_for(300ms);
  slow->send_raw({frame.begin() + 2 * third, frame.end()});
  EXPECT_TRUE(text_shown("m1"));
}

TEST_F(FrameLimitsTest, DataFrameLargerThanAChunkIsWrittenAsItArrives) {
  auto peer = greeted_peer("Phone-77");
  {
    SCOPED_TRACE("a large data frame for a receive: the file is whole");
    const auto data = pattern_bytes(5 * FILE_CHUNK_SIZE + 99, 7);
    peer->send(build_file_offer("t1", "large.bin", data.size(), ""));
    ASSERT_TRUE(wait_until([&] { return !copy_snapshot(*engine).offers.empty(); }));
    execute_command(*engine, AcceptOffer{"t1"});
    ASSERT_TRUE(peer->read_type(wire::FILE_ACCEPT));
    peer->send(build_file_start("t1", "large.bin", data.size(), ""));
    peer->send_chunk("t1", data);
    peer->send(build_transfer_message(wire::FILE_END, "t1"));
    ASSERT_TRUE(wait_until([&] { return engine->receives_ended.completed.load() == 1; }));
    EXPECT_EQ(read_file(engine->received_dir / "large.bin"), data);
  }
  {
    SCOPED_TRACE("an 8 MiB data frame for no receive ends at its first chunk");
    const std::string id = "nobody";
    const std::uint32_t length = MAX_FRAME_PAYLOAD;
    std::vector<std::uint8_t> head{static_cast<std::uint8_t>(length >> 24),
                                   static_cast<std::uint8_t>(length >> 16),
                                   static_cast<std::uint8_t>(length >> 8),
                                   static_cast<std::uint8_t>(length),
                                   2,
                                   0,
                                   static_cast<std::uint8_t>(id.size())};
    head.insert(head.end(), id.begin(), id.end());
    head.resize(head.size() + 2 * FILE_CHUNK_SIZE, 0xee);
    offer_to(*peer, "Phone-77");
    peer->send_raw(head);
    EXPECT_TRUE(peer->closed_by_engine(FRAME_TIME / 2));
    EXPECT_TRUE(wait_until([&] {
      return status() == std::string("与 Phone 的连接已断开：") + NO_SUCH_RECEIVE;
    })) << status().value_or("");
  }
}

TEST_F(FrameLimitsTest, LargeControlFramesShareTheBudget) {
  const auto large = large_control_frame(LARGE);
  {
    SCOPED_TRACE("a frame waits while others hold the budget, and goes on when they finish");
    auto first = greeted_peer("Phone-77", "Phone");
    auto second = greeted_peer("Tablet-9", "Tablet");
    auto third = greeted_peer("Laptop-3", "Laptop");
    const std::vector<std::uint8_t> held(large.begin(), large.end() - 1);
    first->send_raw(held);
    second->send_raw(held);
    ASSERT_TRUE(wait_until([&] {
      return engine->control_frame_budget.in_use() == 2 * LARGE * CONTROL_FRAME_COST_PER_BYTE;
    }));
    third->send_raw(large);
    third->send(build_text_message("third", "after the large frame"));
    first->send_raw({large.back()});
    first->send(build_text_message("first", "after the large frame"));
    EXPECT_TRUE(text_shown("first"));
    EXPECT_TRUE(text_shown("third"));
    second->send_raw({large.back()});
    second->send(build_text_message("second", "after the large frame"));
    EXPECT_TRUE(text_shown("second"));
    EXPECT_TRUE(wait_until([&] { return engine->control_frame_budget.in_use() == 0; }));
  }
  {
    SCOPED_TRACE("a frame that cannot get budget closes its connection; others go on");
    clear_status_text(*engine);
    auto greedy = greeted_peer("Greedy-1", "Greedy");
    auto other = greeted_peer("Other-2", "Other");
    offer_to(*greedy, "Greedy-1");
    // Its head alone: the engine may close the connection before the rest could be written.
    const auto too_large = large_control_frame(3 * LARGE);
    greedy->send_raw({too_large.begin(), too_large.begin() + 4096});
    EXPECT_TRUE(greedy->closed_by_engine(5s));
    EXPECT_TRUE(wait_until([&] { return status() == "与 Greedy 的连接已断开：消息格式错误"; }))
        << status().value_or("");
    other->send_raw(large);
    other->send(build_text_message("other", "still here"));
    EXPECT_TRUE(text_shown("other"));
  }
}

}  // namespace
}  // namespace bf::test
