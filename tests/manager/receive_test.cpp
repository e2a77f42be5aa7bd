// Receiving from a raw peer: offers, safe names, live photos, and what a lost connection
// leaves behind.
#include <string>

#include "engine_fixture.h"
#include "manager/engine/command_loop.h"
#include "manager/state/received_name.h"
#include "manager/transfers/live_photo.h"
#include "manager/transfers/receive.h"
#include "platform/utf8_path.h"

namespace bf::test {
namespace {

// Plays the sending device against a running engine and checks what the engine publishes, answers
// and leaves on disk. SetUp connects one greeted peer, which the tests drive by hand: it sends an
// offer, the test accepts that by command once a snapshot lists it, and fileStart, data and
// fileEnd follow in that order. The engine works alongside the test, so results are polled with
// wait_until before they are checked. The helpers build on one another, from a bare offer up to a
// whole transfer. The LivePhotoRules tests at the end use no engine and call the rules directly.
class ReceiveTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    peer = greeted_peer("Phone-77");
  }
  void offer(const std::string& id, const std::string& name, std::uint64_t size = 0) {
    peer->send(build_file_offer(id, name, size, "application/octet-stream"));
  }
  // Polls snapshots until an offer with this key is listed, and comes back empty if the wait runs
  // out. The key is the transfer id for a plain file and the group id for a live photo.
  std::optional<OfferView> wait_offer(const std::string& key) {
    std::optional<OfferView> found;
    wait_until([&] {
      for (const auto& o : copy_snapshot(*engine).offers) {
        if (o.offer_key == key) found = o;
      }
      return found.has_value();
    });
    return found;
  }
  // Offer, accept, and the peer's fileAccept read back.
  void offer_and_accept(const std::string& id, const std::string& name) {
    offer(id, name);
    // A failing ASSERT leaves only this helper, not the test that called it: the failure is
    // recorded, but the caller runs on with its next step.
    ASSERT_TRUE(wait_offer(id));
    execute_command(*engine, AcceptOffer{id});
    auto accept = peer->read_type(wire::FILE_ACCEPT);
    ASSERT_TRUE(accept);
    EXPECT_EQ(text_member(*accept, wire::TRANSFER_ID), id);
  }
  // A whole transfer; the record it made.
  std::optional<TransferRecord> receive(const std::string& id, const std::string& name,
                                        const std::vector<std::uint8_t>& data) {
    offer_and_accept(id, name);
    // The offer went out with size 0, so the size that counts for the transfer is the one given
    // here.
    peer->send(build_file_start(id, name, data.size(), ""));
    if (!data.empty()) peer->send_chunk(id, data);
    peer->send(build_transfer_message(wire::FILE_END, id));
    std::optional<TransferRecord> record;
    // Takes a finished record whatever its id. A test that receives more than once must delete the
    // earlier record first, or it may be handed that one again.
    wait_until([&] {
      record = find_record(*engine, [](const TransferRecord& r) {
        return r.state == state_word::COMPLETED || r.state == state_word::FAILED;
      });
      return record.has_value();
    });
    return record;
  }
  std::vector<std::string> folder_names() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(engine->received_dir)) {
      names.push_back(path_to_utf8(entry.path().filename()));
    }
    // A directory is listed in no fixed order; sorting lets tests compare whole lists. Partial
    // files are listed too.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::unique_ptr<FakePeer> peer;
};

TEST_F(ReceiveTest, ProposedNamesBecomeSafeUniqueNamesInsideTheFolder) {
  struct Case {
    std::string proposed;
    std::string written;
  };
  // With ".txt" this makes 300 bytes. The limit is 255 and the extension is kept, so 255 - 4 = 251
  // bytes remain for the stem.
  const std::string long_stem(296, 'n');
  std::string chinese_stem;
  for (int i = 0; i < 100; ++i) chinese_stem += "字";  // 300 bytes
  // The order of the cases matters, since they share one folder and the files stay there. Names
  // with nothing usable in them fall back to "received-file", so the two blank names take it plain
  // and with -1, and "." and ".." further down get -2 and -3. The name with control characters
  // passes its length of 10, because a plain literal would end at the embedded zero byte; it is
  // split after \x1f so that the following "c" is not read as another hex digit.
  const Case cases[] = {
      {"../../x", ".._.._x"},
      {"C:x.exe", "C_x.exe"},
      {"   ", "received-file"},
      {"   ", "received-file-1"},
      {"photo.jpg", "photo.jpg"},
      {"photo.jpg", "photo-1.jpg"},
      {"photo.jpg", "photo-2.jpg"},
      {"archive.tar.gz", "archive.tar.gz"},
      {"archive.tar.gz", "archive.tar-1.gz"},
      {std::string("a\0b\x1f"
                   "c\x7f.txt",
                   10),
       "a_b_c_.txt"},
      {"line\nbreak", "line_break"},
      {"\tnotes.txt\r\n", "notes.txt"},
      {".", "received-file-2"},
      {"..", "received-file-3"},
      {".env", ".env"},
      {".env", ".env-1"},
      {long_stem + ".txt", std::string(251, 'n') + ".txt"},
      // 255 bytes hold 84 three-byte characters: the cut never splits one.
      {chinese_stem + ".md", chinese_stem.substr(0, 84 * 3) + ".md"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    std::string id = "t" + std::to_string(n++);
    auto record = receive(id, c.proposed, {1, 2, 3});
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, state_word::COMPLETED) << record->error_message;
    ASSERT_TRUE(record->location_path);
    std::filesystem::path written = path_from_utf8(*record->location_path);
    // The parent must be the folder itself: "../../x" has to end up as one plain name, its slashes
    // turned into underscores, and not as a path that climbs out.
    EXPECT_EQ(written.parent_path(), engine->received_dir);
    EXPECT_EQ(path_to_utf8(written.filename()), c.written);
    EXPECT_EQ(read_file(written), (std::vector<std::uint8_t>{1, 2, 3}));
    // Drops the record but not the file. The next receive then cannot mistake this record for its
    // own, while the name stays taken for the cases that expect a number.
    execute_command(*engine, DeleteTransfer{record->id});
  }
  // Nothing was written anywhere but the folder, and nothing was replaced.
  EXPECT_EQ(folder_names().size(), std::size(cases));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "x"));
}

// Candidate 0 is the name itself; a higher number goes in front of the extension, and the stem
// gives way to make room. For 12, "-12.jpg" takes 7 bytes, which leaves 248 of the z's. A name
// without an extension gets the number at its end, and a lone trailing dot is dropped.
TEST_F(ReceiveTest, NumberedCandidatesStayWithinTheFileSystemLimit) {
  std::string name(300, 'z');
  EXPECT_EQ(received_name_candidate(sanitize_received_name(name), 0).size(), 255u);
  std::string numbered = received_name_candidate(sanitize_received_name(name + ".jpg"), 12);
  EXPECT_EQ(numbered.size(), 255u);
  EXPECT_TRUE(numbered.ends_with("-12.jpg"));
  EXPECT_EQ(received_name_candidate("README", 1), "README-1");
  EXPECT_EQ(received_name_candidate("trailing.", 1), "trailing-1");
}

TEST_F(ReceiveTest, EmptyFileAndShortFileCompleteAtFileEnd) {
  // With no data the helper sends no chunk at all, so fileEnd directly after fileStart must be
  // enough. Progress has to read 1.0 although there were no bytes to count, and the MIME type
  // follows from the .png ending, as the offer said application/octet-stream.
  auto empty = receive("e", "empty.png", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->state, state_word::COMPLETED);
  EXPECT_EQ(empty->progress, 1.0);
  EXPECT_EQ(empty->location_mime_type, "image/png");
  EXPECT_EQ(std::filesystem::file_size(*empty->location_path), 0u);
}

TEST_F(ReceiveTest, FileStartWithoutAcceptanceMakesNothingAndItsDataEndsTheConnection) {
  // No offer was made or accepted for this id. The start alone leaves no record and no file, so
  // the data after it belongs to no transfer, and that is what makes the engine close the
  // connection. The peer drops back to Nearby.
  peer->send(build_file_start("sneaky", "sneaky.txt", 3, ""));
  peer->send_chunk("sneaky", {1, 2, 3});
  EXPECT_TRUE(peer->closed_by_engine());
  EXPECT_TRUE(
      wait_until([&] { return find_peer(*engine, "Phone-77")->status == PeerStatus::Nearby; }));
  // Nothing of ours was running on it.
  EXPECT_FALSE(status());
  EXPECT_TRUE(copy_snapshot(*engine).transfers.empty());
  EXPECT_TRUE(folder_names().empty());
}

TEST_F(ReceiveTest, PeerClosingMidReceiveDeletesThePartialFileAndFailsTheRecord) {
  offer_and_accept("t1", "big.bin");
  peer->send(build_file_start("t1", "big.bin", 1000000, ""));
  peer->send_chunk("t1", pattern_bytes(65536, 1));
  // Progress above zero shows that data has arrived, so the partial file exists before the peer
  // closes. Here 65536 of 1000000 bytes give about 0.07.
  ASSERT_TRUE(wait_until([&] {
    auto r = find_record(*engine, [](const TransferRecord&) { return true; });
    return r && r->progress > 0.0;
  }));
  auto writing = folder_names();
  ASSERT_EQ(writing.size(), 1u);
  EXPECT_TRUE(is_partial_file_name(writing[0])) << writing[0];
  peer->close();
  ASSERT_TRUE(wait_until([&] {
    auto r = find_record(*engine, [](const TransferRecord&) { return true; });
    return r && r->state == state_word::FAILED;
  }));
  auto record = copy_snapshot(*engine).transfers[0];
  EXPECT_EQ(record.error_message, unexpected_eof().text);
  // Failure sets progress back to zero, although part of the file had arrived.
  EXPECT_EQ(record.progress, 0.0);
  // Checked without a further wait: the partial file has to be gone by the time the record reads
  // FAILED.
  EXPECT_TRUE(folder_names().empty());
  // The failed record is published before the lost connection's status line and peer state.
  EXPECT_TRUE(
      wait_until([&] { return status() == "与 Phone 的连接已断开：" + unexpected_eof().text; }));
  EXPECT_EQ(find_peer(*engine, "Phone-77")->status, PeerStatus::Nearby);
}

TEST_F(ReceiveTest, AFileGetsItsFinalNameOnlyWhenCompleteAndNeverReplacesAnother) {
  struct Case {
    const char* name;
    bool final_name_taken_meanwhile;
    std::vector<std::string> folder_after;
    std::string record_name;
  };
  const Case cases[] = {
      {"report.pdf", false, {"report.pdf"}, "report.pdf"},
      // Someone else put a file under the chosen name while the receive was running.
      {"notes.txt", true, {"notes-1.txt", "notes.txt"}, "notes-1.txt"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "t" + std::to_string(++n);
    // Each case starts with an empty folder, so folder_after can name its whole content. The
    // record of the case before stays, which does no harm because the lookups below go by name.
    std::filesystem::remove_all(engine->received_dir);
    std::filesystem::create_directories(engine->received_dir);
    auto data = pattern_bytes(200000, static_cast<std::uint32_t>(n));
    offer_and_accept(id, c.name);
    peer->send(build_file_start(id, c.name, data.size(), ""));
    peer->send_chunk(id, data);
    ASSERT_TRUE(wait_until([&] {
      // While data arrives, the record still carries the proposed name; the number is added only
      // if that name turns out to be taken at the end.
      auto r = find_record(*engine, [&](const TransferRecord& r) { return r.name == c.name; });
      return r && r->progress > 0.9;
    }));
    // Until fileEnd only a hidden partial file exists.
    auto writing = folder_names();
    ASSERT_EQ(writing.size(), 1u);
    EXPECT_TRUE(is_partial_file_name(writing[0])) << writing[0];
    std::vector<std::uint8_t> theirs{'m', 'i', 'n', 'e'};
    // Written after the receive began but before fileEnd, so the clash can be noticed only when
    // the partial file gets its final name.
    if (c.final_name_taken_meanwhile) write_file(engine->received_dir / c.name, theirs);

    peer->send(build_transfer_message(wire::FILE_END, id));
    std::optional<TransferRecord> done;
    ASSERT_TRUE(wait_until([&] {
      done = find_record(*engine, [&](const TransferRecord& r) {
        // Waits for the final name, which for the second case is "notes-1.txt" and no longer the
        // name looked up above.
        return r.state == state_word::COMPLETED && r.name == c.record_name;
      });
      return done.has_value();
    }));
    // The list is sorted by bytes, and "-" comes before ".", which puts "notes-1.txt" ahead of
    // "notes.txt".
    EXPECT_EQ(folder_names(), c.folder_after);
    EXPECT_EQ(*done->location_path, (engine->received_dir / c.record_name).string());
    EXPECT_EQ(read_file(*done->location_path), data);
    if (c.final_name_taken_meanwhile) {
      EXPECT_EQ(read_file(engine->received_dir / c.name), theirs);
    }
  }
}

// Every file stays in the folder when its record is deleted, so each receive finds one more name
// taken and moves on to the next number.
TEST_F(ReceiveTest, ManyFilesOfOneNameTakeTheNextNumbersInOrder) {
  std::vector<std::string> written;
  for (int i = 0; i < 4; ++i) {
    auto record = receive("same-" + std::to_string(i), "photo.jpg", {1, 2, 3});
    ASSERT_TRUE(record);
    written.push_back(path_to_utf8(path_from_utf8(*record->location_path).filename()));
    // The next receive looks for the newest COMPLETED record; drop this one.
    execute_command(*engine, DeleteTransfer{record->id});
  }
  EXPECT_EQ(written,
            (std::vector<std::string>{"photo.jpg", "photo-1.jpg", "photo-2.jpg", "photo-3.jpg"}));
}

TEST_F(ReceiveTest, DisplacedConnectionFailsItsTransfersWithoutTouchingThePeer) {
  // Sets up three kinds of unfinished work on one connection: a receive under way, an offer nobody
  // has answered, and an outgoing file waiting for the peer's answer.
  offer_and_accept("t1", "big.bin");
  peer->send(build_file_start("t1", "big.bin", 1000000, ""));
  peer->send_chunk("t1", pattern_bytes(1000, 1));
  offer("t2", "waiting.bin");
  ASSERT_TRUE(wait_offer("t2"));
  ASSERT_TRUE(wait_until([&] { return !copy_snapshot(*engine).transfers.empty(); }));
  auto outgoing = home.path() / "outgoing.txt";
  write_file(outgoing, {1});
  execute_command(*engine, SendFiles{std::nullopt, {outgoing}});
  ASSERT_TRUE(peer->read_type(wire::FILE_OFFER));
  // These are the running receive and the outgoing file. The unanswered offer t2 is listed among
  // the offers only and has no record.
  ASSERT_EQ(copy_snapshot(*engine).transfers.size(), 2u);

  // A second connection greets with the same peer id and takes the place of the first, which the
  // engine then closes.
  auto newer = greeted_peer("Phone-77");
  EXPECT_TRUE(peer->closed_by_engine());
  // all_of is also true for an empty list; the count of two checked above gives this wait its
  // meaning.
  auto all_failed = [&] {
    auto transfers = copy_snapshot(*engine).transfers;
    return std::all_of(transfers.begin(), transfers.end(),
                       [](const TransferRecord& r) { return r.state == state_word::FAILED; });
  };
  ASSERT_TRUE(wait_until(all_failed));
  auto snapshot = copy_snapshot(*engine);
  // The text differs from the one for a peer that closes by itself, which is the unexpected end of
  // file. No status line appears either, and the peer stays Connected through its newer
  // connection.
  for (const auto& record : snapshot.transfers) EXPECT_EQ(record.error_message, "连接已断开");
  EXPECT_TRUE(snapshot.offers.empty());
  EXPECT_TRUE(folder_names().empty());
  EXPECT_FALSE(snapshot.status_text);
  EXPECT_EQ(find_peer(*engine, "Phone-77")->status, PeerStatus::Connected);
}

TEST_F(ReceiveTest, OfferDetails) {
  // Sends odd offers as raw messages. A size that is text or negative counts as 0, a live photo
  // flag without a group makes a plain offer, and an offer without an id or with its type in other
  // capitals is passed over.
  peer->send({{"type", "fileOffer"}, {"transferId", "s1"}, {"name", "a.bin"}, {"size", "12"}});
  peer->send({{"type", "fileOffer"}, {"transferId", "s2"}, {"name", "b.bin"}, {"size", -5}});
  peer->send(
      {{"type", "fileOffer"}, {"transferId", "s3"}, {"name", "c.jpg"}, {"isLivePhoto", true}});
  peer->send({{"type", "fileOffer"}, {"name", "no-id.bin"}});
  peer->send({{"type", "FileOffer"}, {"transferId", "s4"}, {"name", "caps.bin"}});
  peer->send({{"type", "fileOffer"}, {"transferId", "s5"}, {"name", "../../x"}, {"size", 7}});
  // Messages of one connection are handled in order, so once the last offer is listed, those
  // before it have been dealt with. That leaves s1, s2, s3 and s5.
  auto last = wait_offer("s5");
  ASSERT_TRUE(last);
  // The offer shows the name just as the peer proposed it; it is made safe only for the file that
  // is written.
  EXPECT_EQ(last->name, "../../x");
  EXPECT_EQ(last->total_size, 7u);
  auto offers = copy_snapshot(*engine).offers;
  ASSERT_EQ(offers.size(), 4u);
  EXPECT_EQ(wait_offer("s1")->total_size, 0u);
  EXPECT_EQ(wait_offer("s2")->total_size, 0u);
  auto plain = wait_offer("s3");
  EXPECT_FALSE(plain->is_live_photo);
  EXPECT_EQ(plain->name, "c.jpg");
  EXPECT_EQ(plain->mime_type, "application/octet-stream");
  EXPECT_EQ(plain->peer_name, "Phone");
}

// Builds the offer of one part of group g1; changing the type turns it into a fileStart. Without a
// count, groupPartCount is left out altogether.
nlohmann::json live_part(const std::string& id, const std::string& name, const char* part,
                         std::optional<int> count, std::uint64_t size) {
  nlohmann::json message{{"type", "fileOffer"}, {"transferId", id}, {"name", name},
                         {"size", size},        {"groupId", "g1"},  {"isLivePhoto", true},
                         {"groupPart", part}};
  if (count) message["groupPartCount"] = *count;
  return message;
}

TEST_F(ReceiveTest, LivePhotoPartsGatherIntoOneOfferAnsweredPartByPart) {
  // The same part is sent twice. If messages were counted instead of transfer ids, two of two
  // would be reached here and the group would show too early.
  peer->send(live_part("v", "shot-pairedVideo-IMG_0042.mov", "video", 2, 100));
  peer->send(live_part("v", "shot-pairedVideo-IMG_0042.mov", "video", 2, 100));
  // The text serves as a marker: it follows the parts on the same connection, so once it is listed
  // both have been handled and the empty offer list means something.
  peer->send({{"type", "textMessage"}, {"messageId", "mark"}, {"text", "x"}});
  ASSERT_TRUE(wait_until([&] { return copy_snapshot(*engine).received_texts.size() == 1; }));
  EXPECT_TRUE(copy_snapshot(*engine).offers.empty());  // half a group is not shown

  peer->send(live_part("p", "shot-photo-IMG_0042.jpg", "photo", 2, 20));
  auto group = wait_offer("g1");
  ASSERT_TRUE(group);
  EXPECT_EQ(group->name, "IMG_0042 实况图");
  EXPECT_EQ(group->mime_type, "image/live-photo");
  // 100 + 20: the repeated video part is not added a second time.
  EXPECT_EQ(group->total_size, 120u);
  EXPECT_EQ(group->transfer_ids, (std::vector<std::string>{"v", "p"}));
  EXPECT_TRUE(group->is_live_photo);

  // One command with the group's key answers for the whole group, with a separate fileAccept for
  // each transfer id.
  execute_command(*engine, AcceptOffer{"g1"});
  auto first = peer->read_type(wire::FILE_ACCEPT);
  auto second = peer->read_type(wire::FILE_ACCEPT);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(text_member(*first, wire::TRANSFER_ID), "v");
  EXPECT_EQ(text_member(*second, wire::TRANSFER_ID), "p");

  // Each part becomes its own record under the group; deleting one removes both.
  for (const auto& [id, name] : {std::pair{"v", "shot-pairedVideo-IMG_0042.mov"},
                                 std::pair{"p", "shot-photo-IMG_0042.jpg"}}) {
    // The id is a plain character pointer here, so one side is made a std::string to compare the
    // text and not the addresses. Size 1 replaces the sizes offered earlier and matches the single
    // byte sent below.
    auto start = live_part(id, name, id == std::string("p") ? "photo" : "video", 2, 1);
    start["type"] = "fileStart";
    peer->send(start);
    peer->send_chunk(id, {7});
    peer->send(build_transfer_message(wire::FILE_END, id));
  }
  ASSERT_TRUE(wait_until([&] {
    auto t = copy_snapshot(*engine).transfers;
    return t.size() == 2 && t[0].state == state_word::COMPLETED &&
           t[1].state == state_word::COMPLETED;
  }));
  for (const auto& record : copy_snapshot(*engine).transfers) {
    EXPECT_EQ(record.name, "IMG_0042 实况图");
    EXPECT_EQ(record.group_id, "g1");
  }
  execute_command(*engine, DeleteTransfer{copy_snapshot(*engine).transfers[1].id});
  EXPECT_TRUE(copy_snapshot(*engine).transfers.empty());
  EXPECT_EQ(folder_names().size(), 2u);  // deleting a record never touches the files
}

TEST(LivePhotoRules, Titles) {
  struct Case {
    std::optional<std::string> existing;
    std::string name;
    std::optional<std::string> part;
    std::string title;
  };
  // The title is what follows "-photo-" or "-pairedVideo-", without the extension, or the whole
  // stem if neither occurs. "shot-photo-IMG_0042.jpg" gives IMG_0042, while "IMG_0042-photo-.jpg"
  // has nothing after the marker and gets the bare title. An existing title is kept unless the
  // photo part arrives; an empty one counts as none.
  const Case cases[] = {
      {std::nullopt, "shot-photo-IMG_0042.jpg", "photo", "IMG_0042 实况图"},
      {std::nullopt, "shot-pairedVideo-IMG_0042.mov", "video", "IMG_0042 实况图"},
      {std::nullopt, "IMG_0042-photo-.jpg", "photo", "实况图"},
      {std::nullopt, "plain.heic", std::nullopt, "plain 实况图"},
      {std::nullopt, "", std::nullopt, "实况图"},
      {"Old 实况图", "x-photo-New.jpg", "video", "Old 实况图"},
      {"Old 实况图", "x-photo-New.jpg", "photo", "New 实况图"},
      {"", "x-photo-New.jpg", "video", "New 实况图"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(live_photo_title(c.existing, c.name, c.part), c.title);
  }
}

TEST(LivePhotoRules, PartsAndCounts) {
  using nlohmann::json;
  // A part needs both a true boolean flag and a non-empty group id; the number 1 does not pass for
  // true.
  EXPECT_TRUE(is_live_photo_part(json{{"isLivePhoto", true}, {"groupId", "g"}}));
  EXPECT_FALSE(is_live_photo_part(json{{"isLivePhoto", true}}));
  EXPECT_FALSE(is_live_photo_part(json{{"isLivePhoto", 1}, {"groupId", "g"}}));
  EXPECT_FALSE(is_live_photo_part(json{{"isLivePhoto", true}, {"groupId", ""}}));
  // Without a count, the second argument decides between 2 and 1. Counts below 1 are raised to 1,
  // and one too large for an int is cut to the largest int. A fractional type such as 2.0 is
  // ignored even though its value is whole; passing false shows this, since the fallback is then 1
  // and not 2.
  EXPECT_EQ(part_count_of(json::object(), true), 2);
  EXPECT_EQ(part_count_of(json::object(), false), 1);
  EXPECT_EQ(part_count_of(json{{"groupPartCount", 0}}, true), 1);
  EXPECT_EQ(part_count_of(json{{"groupPartCount", -3}}, true), 1);
  EXPECT_EQ(part_count_of(json{{"groupPartCount", 3}}, false), 3);
  EXPECT_EQ(part_count_of(json{{"groupPartCount", 2.0}}, false), 1);
  EXPECT_EQ(part_count_of(json::parse("{\"groupPartCount\":9999999999}"), true), 2147483647);
}

}  // namespace
}  // namespace bf::test
