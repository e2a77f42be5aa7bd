/*
 * Checks CommandChannel as a queue between a sending and a receiving thread. Commands come out in
 * the order they went in, receive() blocks while the queue is empty, and after close() it hands
 * out what was already queued and then returns an empty optional. The tests that need a blocked
 * receiver run receive() on a second thread and wait on its future with a limit, so a lost wake-up
 * becomes a failed check.
 */
#include "manager/engine/command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace bf {
namespace {

using namespace std::chrono_literals;

// Declared after the future, so it is destroyed first: a failed check still lets the
// receiving thread end instead of blocking the future's destructor.
struct CloseAtExit {
  // The channel must outlive this guard, so tests declare it first. close() may run twice, once in
  // the test and again here.
  CommandChannel& channel;
  ~CloseAtExit() { channel.close(); }
};

TEST(CommandChannel, DeliversInOrder) {
  CommandChannel channel;
  channel.send_command(AcceptOffer{"a"});
  channel.send_command(ClearStatus{});
  channel.send_command(DeleteTransfer{"r"});
  auto first = channel.receive();
  ASSERT_TRUE(first && std::holds_alternative<AcceptOffer>(*first));
  EXPECT_EQ(std::get<AcceptOffer>(*first).offer_key, "a");
  EXPECT_TRUE(std::holds_alternative<ClearStatus>(*channel.receive()));
  EXPECT_TRUE(std::holds_alternative<DeleteTransfer>(*channel.receive()));
}

TEST(CommandChannel, ReceiveWaitsForASender) {
  CommandChannel channel;
  auto received = std::async(std::launch::async, [&] { return channel.receive(); });
  CloseAtExit closer{channel};
  // A timeout means receive() has not returned; a slow thread start gives the same result, so load
  // cannot fail this check.
  EXPECT_EQ(received.wait_for(50ms), std::future_status::timeout);
  channel.send_command(SendText{"hi", "Office-1"});
  ASSERT_EQ(received.wait_for(5s), std::future_status::ready);
  auto command = received.get();
  ASSERT_TRUE(command && std::holds_alternative<SendText>(*command));
  EXPECT_EQ(std::get<SendText>(*command).text, "hi");
}

TEST(CommandChannel, CloseDrainsThenEnds) {
  CommandChannel channel;
  channel.send_command(Shutdown{});
  channel.close();
  channel.send_command(ClearStatus{});  // dropped: the consumer has ended
  auto last = channel.receive();
  ASSERT_TRUE(last && std::holds_alternative<Shutdown>(*last));
  // Runs on the test's own thread, so a closed and drained channel has to answer without waiting.
  EXPECT_FALSE(channel.receive());
}

TEST(CommandChannel, CloseWakesAWaitingReceiver) {
  CommandChannel channel;
  auto received = std::async(std::launch::async, [&] { return channel.receive(); });
  CloseAtExit closer{channel};
  EXPECT_EQ(received.wait_for(20ms), std::future_status::timeout);
  channel.close();
  ASSERT_EQ(received.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(received.get());
}

}  // namespace
}  // namespace bf
