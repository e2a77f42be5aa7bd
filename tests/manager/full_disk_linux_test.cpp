// A receive that fills the disk: the partial file goes, and the FAILED record reaches the
// history file at once. The disk is a small tmpfs in a private mount namespace of this test
// process, so nothing outside it sees the mount.
#include <sched.h>
#include <sys/mount.h>

#include <string>

#include "engine_fixture.h"
#include "manager/engine/command_loop.h"
#include "manager/state/history.h"
#include "manager/state/received_name.h"

namespace bf::test {
namespace {

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "needs a private mount namespace (root)";
    }
    disk = scratch.path() / "disk";
    std::filesystem::create_directories(disk);
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=2m"), 0);
    mounted = true;
    engine = make_engine(disk / "home", "Desk", "a1a1");
    start_networking(engine);
    ASSERT_NE(engine->listen_port.load(), 0);
  }
  void TearDown() override {
    stop_and_drain(engine);
    if (mounted) ::umount2(disk.c_str(), MNT_DETACH);
  }

  TempDir scratch;
  std::filesystem::path disk;
  bool mounted = false;
  std::shared_ptr<EngineState> engine;
};

TEST_F(FullDisk, FailedRecordIsOnDiskAtOnceAndThePartialFileIsGone) {
  FakePeer peer(engine->listen_port.load());
  ASSERT_TRUE(peer.read_type(wire::HELLO));
  peer.send_hello("Phone-77", "Phone");
  const std::string id = "big";
  peer.send(build_file_offer(id, "big.bin", 4u << 20, "application/octet-stream"));
  ASSERT_TRUE(wait_until([&] { return copy_snapshot(*engine).offers.size() == 1; }));
  execute_command(*engine, AcceptOffer{id});
  ASSERT_TRUE(peer.read_type(wire::FILE_ACCEPT));
  peer.send(build_file_start(id, "big.bin", 4u << 20, "application/octet-stream"));
  auto chunk = pattern_bytes(65536, 2);
  // Twice what the disk holds; the engine ends the connection when its write fails.
  for (int i = 0; i < 64 && peer.try_send_chunk(id, chunk); ++i) {
  }
  ASSERT_TRUE(peer.closed_by_engine());

  std::optional<TransferRecord> shown;
  ASSERT_TRUE(wait_until([&] {
    shown = find_record(*engine, [](const TransferRecord&) { return true; });
    return shown && shown->state == state_word::FAILED;
  }));
  // Read the moment the panel can show it: saved before it was published.
  auto on_disk = load_history(engine->config_dir);
  ASSERT_EQ(on_disk.size(), 1u);
  EXPECT_EQ(on_disk[0].state, state_word::FAILED);
  EXPECT_EQ(on_disk[0].error_message, shown->error_message);
  EXPECT_EQ(on_disk[0].error_message, io_error_from_errno(ENOSPC).text);
  EXPECT_TRUE(std::filesystem::is_empty(engine->received_dir));
}

}  // namespace
}  // namespace bf::test
