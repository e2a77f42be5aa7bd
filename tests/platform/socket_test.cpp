// The engine's data path over real loopback sockets, written as the connection writer
// writes (a send timeout of one second, frames of a head and a chunk): a peer that stops
// reading for longer than the timeout must neither lose nor repeat a byte, and a writer that
// waits for room ends at the stall limit or when its connection is shut down.
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "platform/socket_wait.h"

namespace bf {
namespace {

using namespace std::chrono_literals;

constexpr Ipv4Address LOOPBACK = {127, 0, 0, 1};
constexpr std::size_t CHUNK = 65'536;

struct Pair {
  Socket sender;
  Socket receiver;
};

Pair connected_pair() {
  Pair pair;
  auto listener = listen_tcp_any_ipv4(0);
  if (!listener) return pair;
  auto port = local_port(*listener);
  if (!port) return pair;
  auto sender = connect_tcp(LOOPBACK, *port, 5s);
  if (!sender) return pair;
  auto receiver = accept_connection(*listener);
  if (!receiver) return pair;
  pair.sender = std::move(*sender);
  pair.receiver = std::move(*receiver);
  // As the connection writer sets it.
  set_send_timeout(pair.sender, 1s);
  return pair;
}

std::vector<std::uint8_t> random_bytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::mt19937 random(7);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// Writes `bytes` as frames: a 4-byte head with the frame's number, then a chunk.
Result<void, IoError> write_frames(const Socket& socket, const std::vector<std::uint8_t>& bytes,
                                   std::chrono::milliseconds stall) {
  std::uint32_t number = 0;
  for (std::size_t at = 0; at < bytes.size(); at += CHUNK, ++number) {
    std::uint8_t head[4];
    std::memcpy(head, &number, sizeof head);
    const ConstBuffer pieces[] = {{head, sizeof head},
                                  {bytes.data() + at, std::min(CHUNK, bytes.size() - at)}};
    if (auto written = write_buffers(socket, pieces, stall); !written) return written;
  }
  return {};
}

// Reads exactly `size` bytes, or fewer when the stream ends or fails.
std::vector<std::uint8_t> read_exactly(const Socket& socket, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  std::size_t got = 0;
  while (got < size) {
    auto ready = wait_readable(socket, 30s);
    if (!ready || !*ready) break;
    auto n = read_some(socket, out.data() + got, size - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

TEST(SocketDataPath, AReceiverThatPausesTwoSecondsGetsEveryByteOnceInOrder) {
  Pair pair = connected_pair();
  ASSERT_TRUE(pair.sender.valid() && pair.receiver.valid());
  // Far more than the loopback buffers hold: the writer waits through the whole pause.
  const auto bytes = random_bytes(32 * 1024 * 1024);
  auto writer =
      std::async(std::launch::async, [&] { return write_frames(pair.sender, bytes, 60'000ms); });

  const std::size_t framed = bytes.size() + 4 * ((bytes.size() + CHUNK - 1) / CHUNK);
  const std::size_t before_pause = 3 * (CHUNK + 4) + 1'000;
  auto received = read_exactly(pair.receiver, before_pause);
  // The slow disk: twice the writer's send timeout without reading.
  std::this_thread::sleep_for(2s);
  auto rest = read_exactly(pair.receiver, framed - before_pause);
  received.insert(received.end(), rest.begin(), rest.end());

  ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
  auto written = writer.get();
  EXPECT_TRUE(written.ok()) << written.error().text;
  ASSERT_EQ(received.size(), framed);
  std::vector<std::uint8_t> expected;
  expected.reserve(framed);
  std::uint32_t number = 0;
  for (std::size_t at = 0; at < bytes.size(); at += CHUNK, ++number) {
    const auto* head = reinterpret_cast<const std::uint8_t*>(&number);
    expected.insert(expected.end(), head, head + 4);
    expected.insert(
        expected.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
        bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at + CHUNK, bytes.size())));
  }
  EXPECT_TRUE(received == expected) << "the stream differs from what was written";
}

TEST(SocketDataPath, AWriterWaitingForRoomEndsAtTheStallLimitOrAtShutdown) {
  const auto bytes = random_bytes(32 * 1024 * 1024);
  {
    SCOPED_TRACE("a peer that never reads");
    Pair pair = connected_pair();
    ASSERT_TRUE(pair.sender.valid() && pair.receiver.valid());
    const auto started = std::chrono::steady_clock::now();
    auto written = write_frames(pair.sender, bytes, 1'500ms);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().code, ETIMEDOUT) << written.error().text;
    EXPECT_GE(took, 1'500ms);
    EXPECT_LT(took, 10s);
  }
  {
    SCOPED_TRACE("the connection shut down through another handle");
    Pair pair = connected_pair();
    ASSERT_TRUE(pair.sender.valid() && pair.receiver.valid());
    auto control = duplicate_socket(pair.sender);
    ASSERT_TRUE(control.ok());
    auto writer =
        std::async(std::launch::async, [&] { return write_frames(pair.sender, bytes, 60'000ms); });
    // Bytes arriving show the writer at work; the buffers fill at once and it waits.
    EXPECT_EQ(read_exactly(pair.receiver, 1).size(), 1u);
    shutdown_both(*control);
    ASSERT_EQ(writer.wait_for(10s), std::future_status::ready) << "the writer never ended";
    EXPECT_FALSE(writer.get().ok());
  }
}

}  // namespace
}  // namespace bf
