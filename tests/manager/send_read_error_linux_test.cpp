// A file that fails on read after its fileStart went out: the receiver must not keep waiting
// for the rest.
#include <string>

#include "engine_fixture.h"
#include "manager/engine/command_loop.h"

namespace bf::test {
namespace {

using SendReadErrorTest = EngineTest;

TEST_F(SendReadErrorTest, AReadErrorAfterFileStartFailsTheReceiversRecordAtOnce) {
  TempDir receiver_home;
  auto receiver = make_engine(receiver_home.path(), "Lab", "b2b2");
  start_networking(receiver);
  ConnectRequest request{
      "Lab-b2b2",    "Lab", engine, engine->generation.load(), receiver->listen_port.load(),
      {127, 0, 0, 1}};
  ASSERT_TRUE(connect_to_peer(request).ok());
  ASSERT_TRUE(wait_until([&] { return copy_snapshot(*engine).any_connected; }));

  // Opens for reading, but reading its start fails (EIO): nothing is mapped at address 0.
  execute_command(*engine, SendFiles{std::nullopt, {"/proc/self/mem"}});
  ASSERT_TRUE(wait_until([&] { return !copy_snapshot(*receiver).offers.empty(); }));
  execute_command(*receiver, AcceptOffer{copy_snapshot(*receiver).offers[0].offer_key});

  auto sent = [&] { return find_record(*engine, [](const TransferRecord&) { return true; }); };
  ASSERT_TRUE(wait_until([&] { return sent()->state == state_word::FAILED; }));
  EXPECT_EQ(sent()->error_message, io_error_from_errno(EIO).text);
  auto received = [&] {
    return find_record(*receiver, [](const TransferRecord&) { return true; });
  };
  ASSERT_TRUE(wait_until([&] { return received() && received()->state == state_word::FAILED; }, 2s))
      << (received() ? received()->state : "no record");
  EXPECT_TRUE(wait_until([&] { return std::filesystem::is_empty(receiver->received_dir); }, 2s));
  stop_and_drain(receiver);
}

}  // namespace
}  // namespace bf::test
