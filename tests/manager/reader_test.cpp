// The connection reader: greetings, texts and the reasons a connection ends.
#include <string>

#include "engine_fixture.h"
#include "manager/engine/command_loop.h"
#include "manager/peers/peer_list.h"

namespace bf::test {
namespace {

// Plays the remote side of a connection against a running engine and checks what the engine makes
// of each frame or hang-up. Input goes in through a FakePeer; results are read from what the
// engine sends back, from copies of its snapshot and from the status text. The engine works
// through input on its own time, so tests wait for an effect before asserting on it, and check
// that something is absent only after a later effect has shown up. A lost connection reaches the
// status text only when it takes unfinished work with it, which is why several tests first leave
// an offer waiting.
class ReaderTest : public EngineTest {
 protected:
  // A greeted peer with an offer of ours waiting for its answer: its loss is the user's to
  // hear about.
  std::unique_ptr<FakePeer> peer_with_waiting_offer(const std::string& id) {
    auto peer = greeted_peer(id);
    const auto file = home.path() / "offered.txt";
    write_file(file, {1, 2, 3});
    execute_command(*engine, SendFiles{id, {file}});
    // Once the offer has been read here, the transfer surely exists and is pending before a test
    // breaks the connection.
    EXPECT_TRUE(peer->read_type(wire::FILE_OFFER));
    return peer;
  }
  std::optional<TransferRecord> newest_record() {
    // Accepts any record, so the first in the list is returned; new transfers go to the front, as
    // transfers[0] in the stop test also relies on.
    return find_record(*engine, [](const TransferRecord&) { return true; });
  }
};

TEST_F(ReaderTest, AcceptedConnectionIsGreetedAndItsHelloShowsThePeerConnected) {
  FakePeer peer(port());
  auto hello = peer.read_type(wire::HELLO);
  ASSERT_TRUE(hello);
  EXPECT_EQ(text_member(*hello, wire::PEER_ID), "Desk-a1a1");
  EXPECT_EQ(text_member(*hello, wire::PEER_NAME), "Desk");
  // The engine's own greeting is not enough: a peer counts as connected only after its hello has
  // arrived.
  EXPECT_FALSE(copy_snapshot(*engine).any_connected);

  peer.send_hello("Phone-77", "Phone");
  ASSERT_TRUE(wait_until([&] { return copy_snapshot(*engine).any_connected; }));
  EXPECT_EQ(find_peer(*engine, "Phone-77"), (Peer{"Phone-77", "Phone", PeerStatus::Connected}));
}

TEST_F(ReaderTest, HelloWithoutIdentityUsesTheConnectionKeyAndDefaultName) {
  FakePeer peer(port());
  peer.send(nlohmann::json{{"type", "hello"}, {"peerId", ""}, {"peerName", ""}});
  ASSERT_TRUE(wait_until([&] { return copy_snapshot(*engine).peers.size() == 1; }));
  Peer listed = copy_snapshot(*engine).peers[0];
  EXPECT_EQ(listed.id.rfind("incoming-", 0), 0u);
  // The prefix takes 9 characters, which leaves 36 for the rest of the key.
  EXPECT_EQ(listed.id.size(), 45u);
  EXPECT_EQ(listed.display_name, "附近设备");
  EXPECT_EQ(listed.status, PeerStatus::Connected);
}

TEST_F(ReaderTest, SecondHelloFromTheSamePeerDisplacesTheOlderConnection) {
  auto first = greeted_peer("Phone-77");
  auto second = greeted_peer("Phone-77");
  EXPECT_TRUE(first->closed_by_engine());
  ASSERT_TRUE(wait_until([&] { return connection_count(*engine) == 1; }));
  auto peers = copy_snapshot(*engine).peers;
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].status, PeerStatus::Connected);
  // A displaced connection is no failure the user needs to hear about.
  EXPECT_FALSE(status());
}

TEST_F(ReaderTest, TextsAreStoredWhenTheyHaveAnIdAndSomethingToSay) {
  struct Case {
    const char* name;
    nlohmann::json message;
    bool stored;
  };
  const std::string longest(10000, 'x');
  // 9999 one-byte characters and one of three bytes make 10000 characters but 10002 bytes, so this
  // case fails if the limit is ever counted in bytes.
  const std::string chinese_longest = std::string(9999, 'y') + "字";
  const Case cases[] = {
      {"plain", {{"type", "textMessage"}, {"messageId", "m1"}, {"text", "hi"}}, true},
      {"blank", {{"type", "textMessage"}, {"messageId", "m2"}, {"text", "  \n \t"}}, false},
      {"ideographic space only",
       {{"type", "textMessage"}, {"messageId", "m3"}, {"text", "\u3000"}},
       false},
      {"10000 chars", {{"type", "textMessage"}, {"messageId", "m4"}, {"text", longest}}, true},
      {"10000 chars, one multibyte",
       {{"type", "textMessage"}, {"messageId", "m5"}, {"text", chinese_longest}},
       true},
      {"10001 chars",
       {{"type", "textMessage"}, {"messageId", "m6"}, {"text", longest + "x"}},
       false},
      {"no messageId", {{"type", "textMessage"}, {"text", "hi"}}, false},
      {"empty messageId", {{"type", "textMessage"}, {"messageId", ""}, {"text", "hi"}}, false},
      {"text not a string", {{"type", "textMessage"}, {"messageId", "m7"}, {"text", 5}}, false},
      {"wrong case type", {{"type", "TextMessage"}, {"messageId", "m8"}, {"text", "hi"}}, false},
  };
  auto peer = greeted_peer("Phone-77");
  // All cases share one connection, so a refused text must be dropped without closing it;
  // otherwise the marker below would never be stored.
  for (const auto& c : cases) peer->send(c.message);
  // A marker sent last: once it is stored, every case before it has been handled.
  peer->send({{"type", "textMessage"}, {"messageId", "end"}, {"text", "end"}});
  ASSERT_TRUE(wait_until([&] {
    auto texts = copy_snapshot(*engine).received_texts;
    return !texts.empty() && texts.back().message_id == "end";
  }));
  auto texts = copy_snapshot(*engine).received_texts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = c.message.value("messageId", "");
    bool stored =
        !id.empty() && std::any_of(texts.begin(), texts.end(),
                                   [&](const ReceivedText& t) { return t.message_id == id; });
    EXPECT_EQ(stored, c.stored);
  }
  // Texts are kept in order of arrival, so the front is the first case and the back is the marker.
  // The name comes from the peer's hello.
  EXPECT_EQ(texts.front().peer_name, "Phone");
}

TEST_F(ReaderTest, TextBeforeHelloCarriesTheDefaultName) {
  FakePeer peer(port());
  peer.send({{"type", "textMessage"}, {"messageId", "m1"}, {"text", "early"}});
  ASSERT_TRUE(wait_until([&] { return copy_snapshot(*engine).received_texts.size() == 1; }));
  EXPECT_EQ(copy_snapshot(*engine).received_texts[0].peer_name, "附近设备");
}

TEST_F(ReaderTest, ProtocolErrorsCloseTheConnectionWithTheirReason) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    std::string reason;
  };
  // The first byte is the frame kind, 1 for JSON control and 2 for file data. In a data frame two
  // bytes of id length follow, here 0, 3 for "abc", then the id and the data (9, 9).
  std::vector<std::uint8_t> unknown_chunk{2, 0, 3, 'a', 'b', 'c', 9, 9};
  std::vector<std::uint8_t> bad_json{1, '{', '"', 't'};
  // 0xC3 opens a two-byte UTF-8 sequence, but the closing quote that follows is no continuation
  // byte.
  std::vector<std::uint8_t> bad_utf8{1, '"', 0xC3, '"'};
  // Ends in the middle of the two-byte id length.
  std::vector<std::uint8_t> short_data{2, 0};
  const Case cases[] = {
      {"kind 3", {3, 1, 2, 3}, "未知帧类型"},
      {"data for no receive", unknown_chunk, "找不到对应的接收任务"},
      {"broken JSON", bad_json, "消息格式错误"},
      {"control not UTF-8", bad_utf8, "文本编码错误"},
      {"data frame too short", short_data, "无效的网络数据帧"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_status_text(*engine);
    auto peer = peer_with_waiting_offer("Phone-77");
    peer->send_payload(c.payload);
    EXPECT_TRUE(peer->closed_by_engine());
    ASSERT_TRUE(wait_until([&] { return status() == "与 Phone 的连接已断开：" + c.reason; }))
        << status().value_or("");
    // Earlier rounds leave failed records with other reasons behind, so only the newest one tells
    // about this case.
    EXPECT_EQ(newest_record()->state, state_word::FAILED);
    EXPECT_EQ(newest_record()->error_message, c.reason);
    EXPECT_EQ(find_peer(*engine, "Phone-77")->status, PeerStatus::Nearby);
    EXPECT_EQ(connection_count(*engine), 0u);
  }
}

TEST_F(ReaderTest, OversizedOrZeroLengthIsAnInvalidFrame) {
  // The four bytes are the frame length, high byte first: 0, then 0x00800001 = 8388609, one more
  // than 8 MiB. No payload follows, so the engine must refuse on the header alone instead of
  // waiting for the rest.
  for (std::vector<std::uint8_t> header :
       {std::vector<std::uint8_t>{0, 0, 0, 0}, std::vector<std::uint8_t>{0, 0x80, 0, 1}}) {
    // Both rounds expect the same text; without clearing it, the second wait would be met by what
    // the first round left.
    clear_status_text(*engine);
    auto peer = peer_with_waiting_offer("Phone-77");
    peer->send_raw(header);
    EXPECT_TRUE(peer->closed_by_engine());
    EXPECT_TRUE(wait_until([&] { return status() == "与 Phone 的连接已断开：无效的网络数据帧"; }));
  }
}

// A peer that leaves after its work is done is shown by the peer list alone; one that takes an
// offer of ours with it is said, with its name and the reason.
TEST_F(ReaderTest, PeerClosingBetweenFramesIsQuietUnlessSomethingOfOursWasLost) {
  auto idle = greeted_peer("Phone-77");
  idle->close();
  ASSERT_TRUE(
      wait_until([&] { return find_peer(*engine, "Phone-77")->status == PeerStatus::Nearby; }));
  // The status is checked for absence, so the teardown has to be over first; checked earlier, a
  // late message could slip past.
  ASSERT_TRUE(wait_until([&] { return connection_count(*engine) == 0; }));
  EXPECT_FALSE(status());

  auto busy = peer_with_waiting_offer("Phone-78");
  busy->close();
  ASSERT_TRUE(wait_until([&] { return status().has_value(); }));
  EXPECT_EQ(*status(), "与 Phone 的连接已断开：" + unexpected_eof().text);
  EXPECT_EQ(newest_record()->state, state_word::FAILED);
  EXPECT_EQ(newest_record()->error_message, unexpected_eof().text);
  EXPECT_EQ(find_peer(*engine, "Phone-78")->status, PeerStatus::Nearby);
}

TEST_F(ReaderTest, StopEndsEveryTransferOfTheRunAndEmptiesTheTransientLists) {
  auto peer = peer_with_waiting_offer("Phone-77");
  peer->send({{"type", "textMessage"}, {"messageId", "m1"}, {"text", "hi"}});
  peer->send(build_file_offer("t1", "incoming.bin", 100000, "application/octet-stream"));
  ASSERT_TRUE(wait_until([&] { return !copy_snapshot(*engine).offers.empty(); }));
  execute_command(*engine, AcceptOffer{"t1"});
  ASSERT_TRUE(peer->read_type(wire::FILE_ACCEPT));
  peer->send(build_file_start("t1", "incoming.bin", 100000, ""));
  peer->send_chunk("t1", pattern_bytes(1000, 3));
  // Makes sure there is something of each kind to clean up: a stored text, our waiting offer, and
  // a receive with 1000 of its 100000 bytes in. The receive is the newer transfer and so stands
  // first.
  ASSERT_TRUE(wait_until([&] {
    auto snapshot = copy_snapshot(*engine);
    return snapshot.received_texts.size() == 1 && snapshot.transfers.size() == 2 &&
           snapshot.transfers[0].progress > 0.0;
  }));

  stop_networking(*engine);
  EXPECT_TRUE(peer->closed_by_engine());
  // Both the receive and the waiting offer end FAILED; waited for, not slept over.
  ASSERT_TRUE(wait_until(
      [&] {
        auto transfers = copy_snapshot(*engine).transfers;
        return std::all_of(transfers.begin(), transfers.end(),
                           [](const TransferRecord& r) { return r.state == state_word::FAILED; });
      },
      2s));
  // The partly received file must be gone too, not just its record marked as failed.
  ASSERT_TRUE(wait_until([&] { return std::filesystem::is_empty(engine->received_dir); }, 2s));
  auto snapshot = copy_snapshot(*engine);
  for (const auto& record : snapshot.transfers) EXPECT_EQ(record.error_message, "连接已断开");
  // Our waiting offer was lost here as well, but a stop asked for on this side puts nothing on the
  // status line.
  EXPECT_FALSE(snapshot.status_text);
  EXPECT_TRUE(snapshot.peers.empty());
  EXPECT_TRUE(snapshot.offers.empty());
  EXPECT_TRUE(snapshot.received_texts.empty());
  EXPECT_EQ(connection_count(*engine), 0u);
}

TEST_F(ReaderTest, StartTwiceKeepsTheRunAndRefreshClosesTheOldListenerAtOnce) {
  std::uint16_t old_port = port();
  auto generation = engine->generation.load();
  // Starting while already running must change nothing: a new generation or port would mean that
  // the current run had been replaced.
  start_networking(engine);
  EXPECT_EQ(engine->generation.load(), generation);
  EXPECT_EQ(port(), old_port);

  stop_networking(*engine);
  start_networking(engine);
  ASSERT_NE(port(), 0);
  // The old port no longer takes connections: nobody is left there to drop a new peer. (The
  // system may, rarely, hand the same port to the new listener.)
  if (port() != old_port) {
    EXPECT_TRUE(wait_until([&] { return !connect_tcp({127, 0, 0, 1}, old_port, 1s).ok(); }, 2s));
  }
  auto peer = greeted_peer("Phone-77");
}

TEST_F(ReaderTest, PeerListOperations) {
  upsert_peer(*engine, "A-1", "A", PeerStatus::Nearby);
  upsert_peer(*engine, "B-2", "B", PeerStatus::Nearby);
  // A known id is updated where it stands: the new name and status replace the old ones, the list
  // stays at two and A-1 stays first.
  upsert_peer(*engine, "A-1", "A2", PeerStatus::Connecting);
  auto peers = copy_snapshot(*engine).peers;
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0], (Peer{"A-1", "A2", PeerStatus::Connecting}));
  // Setting the status of an unknown id must not add a peer.
  set_peer_status(*engine, "nobody", PeerStatus::Connected);
  EXPECT_EQ(copy_snapshot(*engine).peers.size(), 2u);

  auto inbound = greeted_peer("B-2");
  // Removing a peer also closes its live connection, not only its line in the list.
  remove_peer(*engine, "B-2");
  EXPECT_TRUE(inbound->closed_by_engine());
  EXPECT_FALSE(find_peer(*engine, "B-2"));
  EXPECT_EQ(connection_count(*engine), 0u);

  EXPECT_TRUE(is_self_id(*engine, "Desk-a1a1"));
  set_current_peer_id(*engine, "Desk-b2b2");
  // The id given up belongs to the host that took it: a peer, not us.
  EXPECT_FALSE(is_self_id(*engine, "Desk-a1a1"));
  EXPECT_TRUE(is_self_id(*engine, "Desk-b2b2"));
  // The whole id is compared: the bare device name, though a prefix of both ids, is not ours.
  EXPECT_FALSE(is_self_id(*engine, "Desk"));
}

}  // namespace
}  // namespace bf::test
