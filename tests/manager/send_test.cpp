// Sending to a raw peer and the command loop: offers, answers, streaming, and the requests
// that find nobody to send to.
#include <set>
#include <shared_mutex>
#include <string>

#include "engine_fixture.h"
#include "manager/engine/command_loop.h"
#include "manager/peers/peer_list.h"
#include "manager/transfers/mime.h"

namespace bf::test {
namespace {

// Sends files and texts from a running engine to raw peers and checks both ends: the messages a
// peer reads and the records and status line the engine publishes. A send starts as a command,
// which offers each file on the chosen connections and leaves a waiting record; the peer's answer
// then decides whether the file is streamed or the record fails. Peers are created by each test,
// since their number and whether they have greeted are often the point. Source files go into a
// folder of their own under the fixture's home. The MIME test at the end needs no engine.
class SendTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    files = home.path() / "files";
    std::filesystem::create_directories(files);
  }
  std::filesystem::path make_file(const std::string& name, std::size_t size) {
    auto path = files / name;
    write_file(path, pattern_bytes(size, 5));
    return path;
  }
  std::optional<TransferRecord> record(const std::string& id) {
    return find_record(*engine, [&](const TransferRecord& r) { return r.id == id; });
  }
  // A record that does not exist counts as not being in the state, so this can be polled before
  // the record appears.
  bool record_in(const std::string& id, std::string_view state) {
    auto r = record(id);
    return r && r->state == state;
  }

  std::filesystem::path files;
};

TEST_F(SendTest, OfferedFileStreamsInChunksAfterAcceptance) {
  auto peer = greeted_peer("Phone-77");
  // One byte more than a full chunk of 65536, so the stream must take two chunks, the second
  // holding a single byte. The capital extension checks that the MIME lookup ignores case while
  // the offered name keeps it.
  auto path = make_file("Photo.JPG", 65537);
  execute_command(*engine, SendFiles{std::nullopt, {path}});
  auto offer = peer->read_type(wire::FILE_OFFER);
  ASSERT_TRUE(offer);
  std::string id = *text_member(*offer, wire::TRANSFER_ID);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(text_member(*offer, wire::NAME), "Photo.JPG");
  EXPECT_EQ(unsigned_member(*offer, wire::SIZE), 65537u);
  EXPECT_EQ(text_member(*offer, wire::MIME_TYPE), "image/jpeg");
  auto waiting = record(id);
  ASSERT_TRUE(waiting);
  // Until the peer answers, the record only waits; no file data is due before the fileAccept
  // below.
  EXPECT_EQ(waiting->state, state_word::WAITING);
  EXPECT_EQ(waiting->direction, direction_word::SENDING);
  EXPECT_EQ(waiting->peer_name, "Phone");
  EXPECT_EQ(waiting->location_mime_type, "image/jpeg");

  peer->send(build_transfer_message(wire::FILE_ACCEPT, id));
  auto start = peer->read_message();
  ASSERT_TRUE(start);
  EXPECT_EQ(message_type(*start), std::string(wire::FILE_START));
  EXPECT_EQ(unsigned_member(*start, wire::SIZE), 65537u);
  std::vector<std::size_t> chunk_sizes;
  std::vector<std::uint8_t> received;
  for (;;) {
    auto payload = peer->read_payload();
    ASSERT_TRUE(payload);
    // A first byte of 1 marks a control message, which at this point can only be the fileEnd. Any
    // other payload must decode as file data.
    if ((*payload)[0] == 1) {
      EXPECT_EQ(message_type(*decode_control(*payload)), std::string(wire::FILE_END));
      break;
    }
    auto chunk = decode_file_data(*payload);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->transfer_id, id);
    chunk_sizes.push_back(chunk->data.size());
    received.insert(received.end(), chunk->data.begin(), chunk->data.end());
  }
  EXPECT_EQ(chunk_sizes, (std::vector<std::size_t>{65536, 1}));
  EXPECT_EQ(received, read_file(path));
  // Polled, because the record may be marked completed a moment after the peer has read fileEnd.
  EXPECT_TRUE(wait_until([&] { return record_in(id, state_word::COMPLETED); }));
}

TEST_F(SendTest, AnswersCountOnlyOnTheOfferingConnectionAndForKnownIds) {
  auto peer = greeted_peer("Phone-77");
  auto other = greeted_peer("Tablet-88");
  execute_command(*engine, SendFiles{std::string("Phone-77"), {make_file("a.txt", 3)}});
  auto offer = peer->read_type(wire::FILE_OFFER);
  ASSERT_TRUE(offer);
  std::string id = *text_member(*offer, wire::TRANSFER_ID);
  other->send(build_transfer_message(wire::FILE_REJECT, id));
  peer->send(build_transfer_message(wire::FILE_ACCEPT, "never-offered"));
  // The marker follows the unknown accept on the same connection. Once the text is listed, that
  // accept has been handled, and the offered file must still be waiting.
  peer->send({{"type", "textMessage"}, {"messageId", "mark"}, {"text", "x"}});
  ASSERT_TRUE(wait_until([&] { return copy_snapshot(*engine).received_texts.size() == 1; }));
  EXPECT_TRUE(record_in(id, state_word::WAITING));
  // The same kind of answer counts now, as it comes from the peer that got the offer and names its
  // id.
  peer->send(build_transfer_message(wire::FILE_REJECT, id));
  ASSERT_TRUE(wait_until([&] { return record_in(id, state_word::FAILED); }));
  EXPECT_EQ(record(id)->error_message, "对方拒绝接收");
}

TEST_F(SendTest, FileGoneBeforeAcceptanceFailsWithTheSystemText) {
  auto peer = greeted_peer("Phone-77");
  auto path = make_file("gone.txt", 3);
  execute_command(*engine, SendFiles{std::nullopt, {path}});
  auto offer = peer->read_type(wire::FILE_OFFER);
  ASSERT_TRUE(offer);
  std::string id = *text_member(*offer, wire::TRANSFER_ID);
  // The offer is already out, so the missing file shows only when the accept makes the engine open
  // it. The record then carries the bare system text, and the status line puts a prefix before it.
  std::filesystem::remove(path);
  peer->send(build_transfer_message(wire::FILE_ACCEPT, id));
  ASSERT_TRUE(wait_until([&] { return record_in(id, state_word::FAILED); }));
  std::string missing = io_error_from_errno(ENOENT).text;
  EXPECT_EQ(record(id)->error_message, missing);
  EXPECT_EQ(status(), "发送文件失败：" + missing);
}

TEST_F(SendTest, QueuedFilesFailWhenTheConnectionClosesAndTheSenderEnds) {
  auto peer = greeted_peer("Phone-77");
  // Big enough that streaming stalls on a peer that never reads.
  auto big = make_file("big.bin", 0);
  // Growing an empty file fills it with zeros, so no 32 MiB pattern has to be built. At 65536
  // bytes a chunk that is 512 chunks.
  std::filesystem::resize_file(big, 32 * 1024 * 1024);
  execute_command(*engine, SendFiles{std::nullopt, {big, make_file("next.bin", 10)}});
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto offer = peer->read_type(wire::FILE_OFFER);
    ASSERT_TRUE(offer);
    ids.push_back(*text_member(*offer, wire::TRANSFER_ID));
  }
  // Both files are accepted, but they go out one after the other: the second stays queued behind
  // the stalled first one.
  for (const auto& id : ids) peer->send(build_transfer_message(wire::FILE_ACCEPT, id));
  ASSERT_TRUE(wait_until([&] { return record_in(ids[0], state_word::TRANSFERRING); }));
  peer->close();
  ASSERT_TRUE(wait_until([&] {
    return record_in(ids[0], state_word::FAILED) && record_in(ids[1], state_word::FAILED);
  }));
  // The queued file never started and gets the fixed text for a lost connection. The text of the
  // first depends on where its sending broke off, so it is only required to be there.
  EXPECT_EQ(record(ids[1])->error_message, "连接已断开");
  EXPECT_FALSE(record(ids[0])->error_message.empty());
  // TearDown checks that the sender thread let go of the engine.
}

TEST_F(SendTest, PeerDisconnectWhileOfferWaitsFailsItWithTheReason) {
  auto peer = greeted_peer("Phone-77");
  execute_command(*engine, SendFiles{std::nullopt, {make_file("a.txt", 3)}});
  auto offer = peer->read_type(wire::FILE_OFFER);
  ASSERT_TRUE(offer);
  std::string id = *text_member(*offer, wire::TRANSFER_ID);
  // The offer was never answered, so nothing is queued or streaming. The record fails with the
  // reason the connection ended, not with the text that queued files get.
  peer->close();
  ASSERT_TRUE(wait_until([&] { return record_in(id, state_word::FAILED); }));
  EXPECT_EQ(record(id)->error_message, unexpected_eof().text);
}

TEST_F(SendTest, SendFilesGoesToEveryGreetedConnection) {
  auto phone = greeted_peer("Phone-77");
  auto tablet = greeted_peer("Tablet-88", "Tablet");
  FakePeer silent(port());  // never greets: never addressed
  auto paths = std::vector{make_file("a.txt", 1), make_file("b.txt", 2)};
  execute_command(*engine, SendFiles{std::nullopt, paths});
  // A set drops duplicates, so four ids for two files and two peers prove that each pairing has a
  // transfer of its own.
  std::set<std::string> ids;
  for (auto* peer : {phone.get(), tablet.get()}) {
    for (int i = 0; i < 2; ++i) {
      auto offer = peer->read_type(wire::FILE_OFFER);
      ASSERT_TRUE(offer);
      ids.insert(*text_member(*offer, wire::TRANSFER_ID));
    }
  }
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(copy_snapshot(*engine).transfers.size(), 4u);
  // Nothing is expected, so this read uses up its whole timeout, which is therefore kept short. It
  // comes last, after the greeted peers have received their offers from the same command.
  EXPECT_FALSE(silent.read_type(wire::FILE_OFFER, 200ms));
}

TEST_F(SendTest, RequestsWithNobodyToSendToSaySo) {
  FakePeer silent(port());
  ASSERT_TRUE(wait_until([&] { return connection_count(*engine) == 1; }));
  std::string key;
  {
    // The engine's own threads may change the connection map, so it is read under the lock and the
    // key is copied out. The wait above makes sure there is a first entry.
    std::shared_lock lock(engine->connections_mutex);
    key = engine->connections.begin()->second->key();
  }
  upsert_peer(*engine, "Nearby-1", "Nearby", PeerStatus::Nearby);
  struct Case {
    const char* name;
    EngineCommand command;
  };
  const Case cases[] = {
      {"files, nobody greeted", SendFiles{std::nullopt, {make_file("a.txt", 1)}}},
      {"files to a nearby peer", SendFiles{std::string("Nearby-1"), {make_file("a.txt", 1)}}},
      {"files to an ungreeted key", SendFiles{key, {make_file("a.txt", 1)}}},
      {"text to nobody", SendText{"hi", "Nearby-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases expect the same text, so without clearing it a case that set nothing would pass on
    // the text left by the one before.
    clear_status_text(*engine);
    execute_command(*engine, c.command);
    EXPECT_EQ(status(), "当前没有已连接的设备");
  }
  EXPECT_TRUE(copy_snapshot(*engine).transfers.empty());
}

TEST_F(SendTest, TextsAreSentWhenSendable) {
  auto peer = greeted_peer("Phone-77");
  const std::string longest(10000, 'x');
  // Sends four texts, two of which must go nowhere: the blank one and the one of 10001 characters.
  // 10000 is still allowed, and outer spaces are kept.
  execute_command(*engine, SendText{"   ", "Phone-77"});
  execute_command(*engine, SendText{longest + "x", "Phone-77"});
  execute_command(*engine, SendText{" keep spaces ", "Phone-77"});
  execute_command(*engine, SendText{longest, "Phone-77"});
  // Texts arrive in the order of the commands. If the blank or the overlong one had been sent, it
  // would be read here in place of the expected ones. Dropping them leaves no status line.
  auto first = peer->read_type(wire::TEXT_MESSAGE);
  auto second = peer->read_type(wire::TEXT_MESSAGE);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(string_member(*first, wire::TEXT), " keep spaces ");
  EXPECT_EQ(text_member(*first, wire::MESSAGE_ID)->size(), 36u);
  EXPECT_EQ(string_member(*second, wire::TEXT), longest);
  EXPECT_FALSE(status());
}

TEST_F(SendTest, DeleteAndDismiss) {
  // r1 and r3 share a group and r2 has none, so deleting r1 must take r3 along and leave r2. The
  // records are inserted directly, without a transfer. Only the first element spells out the pair
  // type, and the list takes its element type from it.
  for (const auto& [id, group] : {std::pair<std::string, std::optional<std::string>>{"r1", "g"},
                                  {"r2", std::nullopt},
                                  {"r3", "g"}}) {
    TransferRecord record;
    record.id = id;
    record.group_id = group;
    record.state = std::string(state_word::COMPLETED);
    insert_transfer(*engine, record);
  }
  execute_command(*engine, DeleteTransfer{"r1"});
  auto transfers = copy_snapshot(*engine).transfers;
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].id, "r2");
  // An id that matches no record changes nothing.
  execute_command(*engine, DeleteTransfer{"unknown"});
  EXPECT_EQ(copy_snapshot(*engine).transfers.size(), 1u);

  auto peer = greeted_peer("Phone-77");
  peer->send({{"type", "textMessage"}, {"messageId", "m1"}, {"text", "a"}});
  peer->send({{"type", "textMessage"}, {"messageId", "m2"}, {"text", "b"}});
  ASSERT_TRUE(wait_until([&] { return copy_snapshot(*engine).received_texts.size() == 2; }));
  execute_command(*engine, DismissText{"m1"});
  auto texts = copy_snapshot(*engine).received_texts;
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].message_id, "m2");
  set_status_text(*engine, "x");
  execute_command(*engine, ClearStatus{});
  EXPECT_FALSE(status());
}

TEST(MimeTypes, ByExtension) {
  // Only the text after the last dot of the last path component counts, in upper or lower case. So
  // ".png" is an image although it has no stem, and the dot in "dir.jpg/file" is not looked at.
  // Endings outside the table, such as .jpe, get the general type.
  const std::pair<const char*, const char*> cases[] = {
      {"Photo.JPG", "image/jpeg"},
      {"clip.MOV", "video/quicktime"},
      {"a.jpeg", "image/jpeg"},
      {"a.png", "image/png"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.heic", "image/heic"},
      {"a.HEIF", "image/heic"},
      {"a.mp4", "video/mp4"},
      {"a.m4v", "video/x-m4v"},
      {"a.3gp", "video/3gpp"},
      {".png", "image/png"},
      {"archive", "application/octet-stream"},
      {"a.jpe", "application/octet-stream"},
      {"a.", "application/octet-stream"},
      {"dir.jpg/file", "application/octet-stream"},
  };
  for (const auto& [name, mime] : cases) EXPECT_EQ(mime_type_for_name(name), mime) << name;
}

}  // namespace
}  // namespace bf::test
