// Files end to end between two engines on 127.0.0.1, and the faults a connection can meet.
#include <string>

#include "engine_fixture.h"
#include "manager/engine/command_loop.h"
#include "manager/transfers/receive.h"

namespace bf::test {
namespace {

// Engine A connects out to engine B, as discovery would have it.
class TwoEngines : public ConnectedEngines {
 protected:
  void SetUp() override {
    ConnectedEngines::SetUp();
    // A failed assertion in the base SetUp only returns from that function, so it has to be looked
    // for here before the rest is set up.
    if (HasFatalFailure()) return;
    files = home.path() / "files";
    std::filesystem::create_directories(files);
  }
  std::filesystem::path make_file(const std::string& name, std::size_t size, std::uint32_t seed) {
    auto path = files / name;
    write_file(path, pattern_bytes(size, seed));
    return path;
  }
  // Waits for exactly this many offers before accepting. The loop walks a copy, so whatever
  // accepting does to the engine's own list cannot disturb it. A failed wait ends only this
  // helper; the test that called it goes on.
  static void accept_all(EngineState& engine, std::size_t expected) {
    ASSERT_TRUE(wait_until([&] { return copy_snapshot(engine).offers.size() == expected; }));
    for (const auto& offer : copy_snapshot(engine).offers) {
      execute_command(engine, AcceptOffer{offer.offer_key});
    }
  }
  // The count matters: with no records yet, all_of alone would be true at once. FAILED is final
  // too, so a test that needs success has to check the states or the files itself.
  static bool all_final(const EngineState& engine, std::size_t expected) {
    auto transfers = copy_snapshot(engine).transfers;
    return transfers.size() == expected &&
           std::all_of(transfers.begin(), transfers.end(), [](const TransferRecord& r) {
             return r.state == state_word::COMPLETED || r.state == state_word::FAILED;
           });
  }

  std::filesystem::path files;
};

TEST_F(TwoEngines, AcceptedFilesArriveByteForByte) {
  // Around the 65,536-byte chunk edge, empty, and a few megabytes.
  const std::size_t sizes[] = {0, 1, 65536, 65537, 3 * 1024 * 1024 + 7};
  std::vector<std::filesystem::path> paths;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    // The names come from the sizes, which all differ, so a record on either side can be matched
    // to its file by name.
    paths.push_back(make_file("f" + std::to_string(sizes[i]) + ".bin", sizes[i], i));
  }
  execute_command(*a, SendFiles{std::nullopt, paths});
  accept_all(*b, paths.size());
  // The two ends may finish at different moments, so both are waited for before their records are
  // compared.
  ASSERT_TRUE(
      wait_until([&] { return all_final(*a, paths.size()) && all_final(*b, paths.size()); }));

  for (const auto& path : paths) {
    SCOPED_TRACE(path.filename().string());
    std::string name = path.filename().string();
    auto sent = find_record(*a, [&](const TransferRecord& r) { return r.name == name; });
    auto got = find_record(*b, [&](const TransferRecord& r) { return r.name == name; });
    ASSERT_TRUE(sent && got);
    EXPECT_EQ(sent->state, state_word::COMPLETED);
    EXPECT_EQ(sent->progress, 1.0);
    EXPECT_EQ(sent->peer_name, "Lab");
    EXPECT_EQ(got->state, state_word::COMPLETED);
    EXPECT_EQ(got->direction, direction_word::RECEIVING);
    EXPECT_EQ(got->peer_name, "Desk");
    EXPECT_EQ(got->location_mime_type, "application/octet-stream");
    ASSERT_TRUE(got->location_path);
    EXPECT_EQ(std::filesystem::path(*got->location_path), b->received_dir / name);
    EXPECT_EQ(read_file(*got->location_path), read_file(path));
  }
}

TEST_F(TwoEngines, RejectedOfferFailsOnTheSenderAndLeavesNothingOnTheReceiver) {
  execute_command(*a, SendFiles{std::nullopt, {make_file("no.txt", 10, 1)}});
  ASSERT_TRUE(wait_until([&] { return copy_snapshot(*b).offers.size() == 1; }));
  execute_command(*b, RejectOffer{copy_snapshot(*b).offers[0].offer_key});
  // Once the sender's record is final the receiver has dealt with the refusal, so its empty list
  // and folder below are a result and not just an early look.
  ASSERT_TRUE(wait_until([&] { return all_final(*a, 1); }));
  auto record = copy_snapshot(*a).transfers[0];
  EXPECT_EQ(record.state, state_word::FAILED);
  EXPECT_EQ(record.error_message, "对方拒绝接收");
  EXPECT_TRUE(copy_snapshot(*b).transfers.empty());
  EXPECT_TRUE(std::filesystem::is_empty(b->received_dir));
}

TEST_F(TwoEngines, BothSidesStreamingToEachOtherAtOnceBothComplete) {
  // Each side's reader must keep reading while its own file streams out, or both TCP
  // windows fill and neither transfer ever ends.
  constexpr std::size_t SIZE = 8 * 1024 * 1024;
  auto from_a = make_file("from_a.bin", SIZE, 11);
  auto from_b = make_file("from_b.bin", SIZE, 12);
  execute_command(*a, SendFiles{std::nullopt, {from_a}});
  execute_command(*b, SendFiles{std::nullopt, {from_b}});
  // Both offers must be in before either is accepted; otherwise one file could be through before
  // the other starts, and the streams would not overlap.
  ASSERT_TRUE(wait_until([&] {
    return copy_snapshot(*a).offers.size() == 1 && copy_snapshot(*b).offers.size() == 1;
  }));
  execute_command(*a, AcceptOffer{copy_snapshot(*a).offers[0].offer_key});
  execute_command(*b, AcceptOffer{copy_snapshot(*b).offers[0].offer_key});
  // Each engine ends with two records, one for the file it sent and one for the file it received.
  ASSERT_TRUE(wait_until([&] { return all_final(*a, 2) && all_final(*b, 2); }, 30s));
  for (const auto& engine : {a, b}) {
    for (const auto& record : copy_snapshot(*engine).transfers) {
      EXPECT_EQ(record.state, state_word::COMPLETED) << record.name << " " << record.error_message;
    }
  }
  EXPECT_EQ(read_file(a->received_dir / "from_b.bin"), read_file(from_b));
  EXPECT_EQ(read_file(b->received_dir / "from_a.bin"), read_file(from_a));
}

TEST_F(TwoEngines, SeveralAcceptedFilesFromOnePeerAllArrive) {
  // At 65,536 bytes a chunk, each file takes four full chunks and one of 37,856 bytes, so none of
  // them fits into a single chunk.
  std::vector<std::filesystem::path> paths{make_file("one.bin", 300000, 1),
                                           make_file("two.bin", 300000, 2),
                                           make_file("three.bin", 300000, 3)};
  execute_command(*a, SendFiles{std::nullopt, paths});
  accept_all(*b, 3);
  ASSERT_TRUE(wait_until([&] { return all_final(*b, 3); }));
  // The wait above also ends on FAILED, so it is the comparison of bytes that shows each file
  // arrived.
  for (const auto& path : paths) {
    EXPECT_EQ(read_file(b->received_dir / path.filename()), read_file(path));
  }
}

}  // namespace
}  // namespace bf::test
