// The life of a connection: a newer connection under the same key, and stops that end every
// transfer they started, on both sides.
#include <string>

#include "engine_fixture.h"
#include "manager/engine/command_loop.h"

namespace bf::test {
namespace {

using ConnectionOwnerTest = EngineTest;

// A peer this engine dials: a listener of the test's own, whose accepted sockets the test
// drives directly.
class DialedPeer {
 public:
  DialedPeer() {
    auto listener = listen_tcp_any_ipv4();
    EXPECT_TRUE(listener.ok());
    if (listener) listener_ = std::move(*listener);
  }
  std::uint16_t port() const { return *local_port(listener_); }
  Socket accept() {
    auto accepted = accept_connection(listener_);
    EXPECT_TRUE(accepted.ok());
    return accepted ? std::move(*accepted) : Socket();
  }

 private:
  Socket listener_;
};

void send_message(Socket& socket, const nlohmann::json& message) {
  auto frame = encode_control_frame(message);
  ASSERT_TRUE(frame.ok());
  ASSERT_TRUE(write_all(socket, frame->data(), frame->size()).ok());
}

void send_chunk(Socket& socket, const std::string& id, const std::vector<std::uint8_t>& data) {
  auto frame = encode_file_data_frame(id, data);
  ASSERT_TRUE(frame.ok());
  ASSERT_TRUE(write_all(socket, frame->data(), frame->size()).ok());
}

bool offer_listed(const EngineState& engine, const std::string& key) {
  for (const auto& offer : copy_snapshot(engine).offers) {
    if (offer.offer_key == key) return true;
  }
  return false;
}

std::optional<std::string> state_of(const EngineState& engine, const std::string& name) {
  auto record = find_record(engine, [&](const TransferRecord& r) { return r.name == name; });
  if (!record) return std::nullopt;
  return record->state;
}

// Dialing an address that is connected already (the settings row, a repeated --connect, a
// planner's second dial) makes a second connection under the same key. The older one's end
// fails its own transfers only.
TEST_F(ConnectionOwnerTest, AnOlderConnectionsEndLeavesTheNewerOnesReceiveAlone) {
  DialedPeer peer;
  const std::string key = "127.0.0.1:" + std::to_string(peer.port());
  ASSERT_TRUE(connect_to_address(engine, key));
  Socket older = peer.accept();
  ASSERT_TRUE(connect_to_address(engine, key));
  Socket newer = peer.accept();
  ASSERT_TRUE(wait_until([&] { return connection_count(*engine) == 2; }));

  send_message(newer, build_file_offer("t1", "kept.bin", 2000, "application/octet-stream"));
  ASSERT_TRUE(wait_until([&] { return offer_listed(*engine, "t1"); }));
  execute_command(*engine, AcceptOffer{"t1"});
  send_message(newer, build_file_start("t1", "kept.bin", 2000, ""));
  const auto data = pattern_bytes(2000, 7);
  send_chunk(newer, "t1", {data.begin(), data.begin() + 1000});
  ASSERT_TRUE(wait_until([&] {
    auto r = find_record(*engine, [](const TransferRecord& r) { return r.progress > 0.0; });
    return r.has_value();
  }));

  older.close();
  ASSERT_TRUE(wait_until([&] { return connection_count(*engine) == 1; }));
  send_chunk(newer, "t1", {data.begin() + 1000, data.end()});
  send_message(newer, build_transfer_message(wire::FILE_END, "t1"));
  ASSERT_TRUE(
      wait_until([&] { return state_of(*engine, "kept.bin") != state_word::TRANSFERRING; }));
  auto record = find_record(*engine, [](const TransferRecord& r) { return r.name == "kept.bin"; });
  EXPECT_EQ(record->state, state_word::COMPLETED) << record->error_message;
  EXPECT_EQ(read_file(engine->received_dir / "kept.bin"), data);
}

// Refresh (a stop and a start) on either side, while an offer waits or a file streams: both
// sides' records end FAILED at once, no partial file stays, and the next run has no leftover
// entries.
TEST_F(ConnectionOwnerTest, RefreshOnEitherSideEndsTheTransfersOfBothSides) {
  struct Case {
    const char* name;
    bool sender_refreshes;
    bool streaming;  // else the offer is still waiting for an answer
  };
  const Case cases[] = {
      {"receiver refreshes while the offer waits", false, false},
      {"sender refreshes while the offer waits", true, false},
      {"receiver refreshes while the file streams", false, true},
      {"sender refreshes while the file streams", true, true},
  };
  // Sparse: long enough to be still streaming when the refresh comes, with little on disk.
  const auto big = home.path() / "big.bin";
  { std::ofstream(big, std::ios::binary).close(); }
  std::filesystem::resize_file(big, std::uintmax_t{4} << 30);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir receiver_home;
    auto receiver = make_engine(receiver_home.path(), "Lab", "b2b2");
    start_networking(receiver);
    ASSERT_NE(receiver->listen_port.load(), 0);
    ConnectRequest request{
        "Lab-b2b2",    "Lab", engine, engine->generation.load(), receiver->listen_port.load(),
        {127, 0, 0, 1}};
    ASSERT_TRUE(connect_to_peer(request).ok());
    ASSERT_TRUE(wait_until([&] {
      return copy_snapshot(*engine).any_connected && copy_snapshot(*receiver).any_connected;
    }));

    execute_command(*engine, SendFiles{std::nullopt, {big}});
    ASSERT_TRUE(wait_until([&] { return !copy_snapshot(*receiver).offers.empty(); }));
    if (c.streaming) {
      execute_command(*receiver, AcceptOffer{copy_snapshot(*receiver).offers[0].offer_key});
      ASSERT_TRUE(wait_until([&] {
        auto r = find_record(*receiver, [](const TransferRecord& r) { return r.progress > 0.0; });
        return r.has_value();
      }));
    }

    auto& refreshing = c.sender_refreshes ? engine : receiver;
    stop_networking(*refreshing);
    start_networking(refreshing);
    ASSERT_TRUE(wait_until([&] { return state_of(*engine, "big.bin") == state_word::FAILED; }, 2s))
        << state_of(*engine, "big.bin").value_or("no record");
    if (c.streaming) {
      ASSERT_TRUE(
          wait_until([&] { return state_of(*receiver, "big.bin") == state_word::FAILED; }, 2s))
          << state_of(*receiver, "big.bin").value_or("no record");
    }
    ASSERT_TRUE(wait_until([&] { return copy_snapshot(*receiver).offers.empty(); }, 2s));
    ASSERT_TRUE(wait_until([&] { return std::filesystem::is_empty(receiver->received_dir); }, 2s));
    for (auto* side : {engine.get(), receiver.get()}) {
      std::scoped_lock lock(side->incoming_files_mutex, side->outgoing_offers_mutex,
                            side->accepted_transfers_mutex, side->pending_offers_mutex);
      EXPECT_TRUE(side->incoming_files.empty());
      EXPECT_TRUE(side->outgoing_offers.empty());
      EXPECT_TRUE(side->accepted_transfers.empty());
      EXPECT_TRUE(side->pending_offers.empty());
    }
    stop_and_drain(receiver);
    // The next case starts from a fresh run on this side too.
    stop_networking(*engine);
    start_networking(engine);
  }
}

}  // namespace
}  // namespace bf::test
