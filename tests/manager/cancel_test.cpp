// Stopping a transfer from either side: between two engines mid-file, and the raw peers that
// cancel what is not theirs or cannot hear a cancel at all.
#include <string>

#include "engine_fixture.h"
#include "manager/engine/command_loop.h"
#include "manager/transfers/cancel.h"
#include "test_relay.h"

namespace bf::test {
namespace {

std::optional<TransferRecord> record_named(const EngineState& engine, const std::string& name) {
  return find_record(engine, [&](const TransferRecord& r) { return r.name == name; });
}

bool ended_as(const EngineState& engine, const std::string& name, const char* reason) {
  auto record = record_named(engine, name);
  return record && record->state == state_word::FAILED && record->error_message == reason;
}

// Engine A dials engine B through the relay; both speak every capability.
class CancelBetweenEngines : public EnginePair {
 protected:
  void SetUp() override {
    EnginePair::SetUp();
    relay.emplace(b->listen_port.load());
    dial_and_wait(relay->port());
    files = home.path() / "files";
    std::filesystem::create_directories(files);
  }
  void TearDown() override {
    // The engines first: the relay's end would otherwise look like a lost peer to them.
    EnginePair::TearDown();
    relay.reset();
  }
  std::filesystem::path make_file(const std::string& name, std::size_t size) {
    write_file(files / name, pattern_bytes(size, 9));
    return files / name;
  }
  void accept_on_b(const std::string& name) {
    std::optional<OfferView> offer;
    ASSERT_TRUE(wait_until([&] {
      for (const auto& o : copy_snapshot(*b).offers) {
        if (o.name == name) offer = o;
      }
      return offer.has_value();
    }));
    execute_command(*b, AcceptOffer{offer->offer_key});
  }

  std::optional<Relay> relay;
  std::filesystem::path files;
};

TEST_F(CancelBetweenEngines, EitherSideStopsAFileMidwayAndTheNextOneArrives) {
  struct Case {
    const char* name;
    bool receiver_cancels;
  };
  const Case cases[] = {{"receiver", true}, {"sender", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string big = std::string(c.name) + "-big.bin";
    const auto path = make_file(big, 32u << 20);
    // The start of the file goes through, then the sender's stream waits at the relay.
    relay->hold_after(512u << 10);
    execute_command(*a, SendFiles{std::nullopt, {path}});
    accept_on_b(big);
    ASSERT_TRUE(wait_until([&] {
      auto r = record_named(*b, big);
      return r && r->state == state_word::TRANSFERRING && r->progress > 0.0;
    }));
    if (c.receiver_cancels) {
      execute_command(*b, CancelTransfer{record_named(*b, big)->id});
    } else {
      execute_command(*a, CancelTransfer{record_named(*a, big)->id});
    }
    relay->release();
    const char* reason = c.receiver_cancels ? CANCELLED_BY_RECEIVER : CANCELLED_BY_SENDER;
    EXPECT_TRUE(wait_until([&] { return ended_as(*a, big, reason) && ended_as(*b, big, reason); }))
        << record_named(*a, big)->state << " " << record_named(*b, big)->state;
    // Nothing of it stays on the receiver, and the connection serves the next file.
    const std::string small = std::string(c.name) + "-next.bin";
    execute_command(*a, SendFiles{std::nullopt, {make_file(small, 100000)}});
    accept_on_b(small);
    ASSERT_TRUE(wait_until([&] {
      auto r = record_named(*b, small);
      return r && r->state == state_word::COMPLETED;
    }));
    EXPECT_EQ(read_file(*record_named(*b, small)->location_path), read_file(files / small));
    EXPECT_FALSE(std::filesystem::exists(b->received_dir / big));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(b->received_dir),
                            std::filesystem::directory_iterator()),
              1);
    std::filesystem::remove(b->received_dir / small);
  }
}

// Raw peers that speak cancel-1, on one engine.
class CancelFromPeers : public EngineTest {
 protected:
  std::unique_ptr<FakePeer> peer_speaking_cancel(const std::string& id) {
    auto peer = std::make_unique<FakePeer>(port());
    EXPECT_TRUE(peer->read_type(wire::HELLO));
    const std::string_view caps[] = {wire::CAP_CANCEL};
    peer->send(build_hello(id, id, caps));
    EXPECT_TRUE(wait_until([&] {
      auto p = find_peer(*engine, id);
      return p && p->status == PeerStatus::Connected;
    }));
    return peer;
  }
  // The peer offers `id`, the engine accepts it, and the peer starts it with a chunk.
  void start_receive(FakePeer& peer, const std::string& id) {
    peer.send(build_file_offer(id, id, 1000000, "application/octet-stream"));
    ASSERT_TRUE(wait_until([&] {
      auto offers = copy_snapshot(*engine).offers;
      return std::ranges::any_of(offers, [&](const OfferView& o) { return o.offer_key == id; });
    }));
    execute_command(*engine, AcceptOffer{id});
    ASSERT_TRUE(peer.read_type(wire::FILE_ACCEPT));
    peer.send(build_file_start(id, id, 1000000, "application/octet-stream"));
    peer.send_chunk(id, pattern_bytes(1000, 1));
    ASSERT_TRUE(wait_until([&] {
      auto r = record_named(*engine, id);
      return r && r->progress > 0.0;
    }));
  }
};

TEST_F(CancelFromPeers, AReceiveCancelledHereDropsTheDataStillOnItsWay) {
  auto peer = peer_speaking_cancel("Phone-1");
  start_receive(*peer, "going.bin");
  execute_command(*engine, CancelTransfer{record_named(*engine, "going.bin")->id});
  auto cancel = peer->read_type(wire::TRANSFER_CANCEL);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(text_member(*cancel, wire::TRANSFER_ID), "going.bin");
  EXPECT_TRUE(ended_as(*engine, "going.bin", CANCELLED_BY_RECEIVER));
  // Data the peer had sent before it read the cancel, then its own end of the file.
  peer->send_chunk("going.bin", pattern_bytes(1000, 2));
  peer->send(build_transfer_cancel("going.bin", CANCEL_REASON_USER));
  peer->send(build_text_message("t-1", "still here"));
  EXPECT_TRUE(wait_until([&] { return copy_snapshot(*engine).received_texts.size() == 1; }));
  EXPECT_TRUE(std::filesystem::is_empty(engine->received_dir));
}

TEST_F(CancelFromPeers, OnlyTheConnectionThatCarriesATransferCanCancelIt) {
  auto owner = peer_speaking_cancel("Phone-1");
  auto other = peer_speaking_cancel("Phone-2");
  start_receive(*owner, "mine.bin");
  other->send(build_transfer_cancel("mine.bin", CANCEL_REASON_USER));
  other->send(build_text_message("t-1", "after the cancel"));
  ASSERT_TRUE(wait_until([&] { return copy_snapshot(*engine).received_texts.size() == 1; }));
  EXPECT_EQ(record_named(*engine, "mine.bin")->state, state_word::TRANSFERRING);
  // Its own sender can.
  owner->send(build_transfer_cancel("mine.bin", CANCEL_REASON_USER));
  EXPECT_TRUE(wait_until([&] { return ended_as(*engine, "mine.bin", CANCELLED_BY_SENDER); }));
  EXPECT_TRUE(wait_until([&] { return std::filesystem::is_empty(engine->received_dir); }));
}

TEST_F(CancelFromPeers, AnOfferCancelledBeforeItsAnswerLeavesNoRowOnEitherSide) {
  // Theirs: the row goes.
  auto peer = peer_speaking_cancel("Phone-1");
  peer->send(build_file_offer("theirs", "theirs.bin", 10, "application/octet-stream"));
  ASSERT_TRUE(wait_until([&] { return copy_snapshot(*engine).offers.size() == 1; }));
  peer->send(build_transfer_cancel("theirs", CANCEL_REASON_USER));
  EXPECT_TRUE(wait_until([&] { return copy_snapshot(*engine).offers.empty(); }));
  // Ours: the peer hears of it, and a late acceptance starts nothing.
  const auto path = home.path() / "ours.bin";
  write_file(path, pattern_bytes(10, 3));
  execute_command(*engine, SendFiles{std::nullopt, {path}});
  auto offer = peer->read_type(wire::FILE_OFFER);
  ASSERT_TRUE(offer);
  const std::string id = *text_member(*offer, wire::TRANSFER_ID);
  execute_command(*engine, CancelTransfer{id});
  auto cancel = peer->read_type(wire::TRANSFER_CANCEL);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(text_member(*cancel, wire::TRANSFER_ID), id);
  EXPECT_TRUE(ended_as(*engine, "ours.bin", CANCELLED_BY_SENDER));
  peer->send(build_transfer_message(wire::FILE_ACCEPT, id));
  peer->send(build_text_message("t-1", "after the late accept"));
  ASSERT_TRUE(wait_until([&] { return copy_snapshot(*engine).received_texts.size() == 1; }));
  EXPECT_FALSE(peer->read_type(wire::FILE_START, 300ms));
}

// A peer that speaks only the plain protocol has no message for it: the connection closes.
TEST_F(EngineTest, CancellingAReceiveFromAPeerWithoutCancelClosesItsConnection) {
  auto peer = greeted_peer("Old-1");
  peer->send(build_file_offer("old.bin", "old.bin", 1000000, "application/octet-stream"));
  ASSERT_TRUE(wait_until([&] { return copy_snapshot(*engine).offers.size() == 1; }));
  execute_command(*engine, AcceptOffer{"old.bin"});
  ASSERT_TRUE(peer->read_type(wire::FILE_ACCEPT));
  peer->send(build_file_start("old.bin", "old.bin", 1000000, "application/octet-stream"));
  peer->send_chunk("old.bin", pattern_bytes(1000, 1));
  ASSERT_TRUE(wait_until([&] {
    auto r = record_named(*engine, "old.bin");
    return r && r->progress > 0.0;
  }));
  execute_command(*engine, CancelTransfer{record_named(*engine, "old.bin")->id});
  EXPECT_TRUE(peer->closed_by_engine());
  EXPECT_TRUE(ended_as(*engine, "old.bin", CANCELLED_BY_RECEIVER));
  EXPECT_TRUE(std::filesystem::is_empty(engine->received_dir));
}

}  // namespace
}  // namespace bf::test
