// A program that runs out of descriptors while a crowd connects goes on accepting once they
// come free: a real process under a low descriptor limit, a flood of real connections from
// many loopback hosts, and a real transfer after it.
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli_process.h"
#include "manager/engine_fixture.h"
#include "manager/loopback_hosts.h"
#include "manager/state/descriptor_budget.h"

namespace bf::test {
namespace {

constexpr rlim_t DESCRIPTOR_LIMIT = 40;
// 127.0.0.10 … 127.0.0.29, one connection each a wave: at least five waves (100 connections),
// at most seven, within the program's share for each address so that none of the flood is
// refused for its address.
constexpr int FLOOD_HOSTS = 20;
constexpr int FLOOD_LEAST_WAVES = 5;
constexpr int FLOOD_MOST_WAVES = 7;

std::size_t open_descriptors(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
  if (error) return 0;
  return static_cast<std::size_t>(std::distance(entries, std::filesystem::directory_iterator()));
}

// Connections the kernel has completed on `port` that the program has not accepted yet.
std::optional<std::size_t> waiting_to_be_accepted(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    constexpr std::string_view LISTENING = "0A";
    if (state != LISTENING || local.size() < 4) continue;
    if (std::stoul(local.substr(local.size() - 4), nullptr, 16) != port) continue;
    // "tx:rx"; for a listening socket rx is the length of its accept queue.
    return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return std::nullopt;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

// One round: a fresh `serve`, its limit lowered to DESCRIPTOR_LIMIT, the flood, then a file.
bool serves_after_a_flood(int round) {
  TempDir home;
  std::filesystem::create_directories(home.path() / "serve");
  cli::Process server({"serve", "--no-discovery", "--json", "--accept", "all"},
                      home.path() / "serve");
  std::uint16_t port = 0;
  while (auto line = server.read_line()) {
    auto event = nlohmann::json::parse(*line, nullptr, false);
    if (!event.is_discarded() && event.value("event", "") == "listening") {
      port = event["port"].get<std::uint16_t>();
      break;
    }
  }
  EXPECT_NE(port, 0);
  if (port == 0) return false;
  // Lowered now, hard limit too: the program raises its soft limit to the hard one at start.
  rlimit limit{DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT};
  EXPECT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  // The flood is only a test of anything once the program has run out of descriptors: its
  // accept failed for want of one, or it holds so many that no connection fits beside them.
  const auto ran_out = [&] {
    return server.err_text_now().find("accepting a connection failed") != std::string::npos ||
           open_descriptors(server.pid()) > DESCRIPTOR_LIMIT - DESCRIPTORS_PER_CONNECTION;
  };
  std::vector<Socket> flood;
  // Past the least, a wave more only where the program has taken in the last one and still
  // has room.
  for (int wave = 0; wave < FLOOD_MOST_WAVES; ++wave) {
    for (int host = 0; host < FLOOD_HOSTS; ++host) {
      Socket socket = connect_from_loopback_host(static_cast<std::uint8_t>(10 + host), port, 1s);
      if (!socket.valid()) continue;  // the backlog was full: a refusal like any other
      const auto id = "Flood-" + std::to_string(flood.size());
      auto hello = encode_control_frame(build_hello(id, "Flood"));
      if (hello) (void)write_all(socket, hello->data(), hello->size());
      flood.push_back(std::move(socket));
    }
    if (wave + 1 >= FLOOD_LEAST_WAVES && wait_until(ran_out, 1s)) break;
  }
  EXPECT_TRUE(wait_until(ran_out, 10s))
      << "round " << round << ": " << open_descriptors(server.pid()) << " descriptors open";
  flood.clear();
  // The flood is over once the program has accepted what it left and let it go; a dial made
  // while it is still at its limit may be refused like any dial to a program out of
  // descriptors (this tool does not dial again).
  EXPECT_TRUE(wait_until(
      [&] {
        return waiting_to_be_accepted(port) == 0u &&
               open_descriptors(server.pid()) < DESCRIPTOR_LIMIT / 2;
      },
      10s))
      << "round " << round << ": " << open_descriptors(server.pid()) << " descriptors open, "
      << waiting_to_be_accepted(port).value_or(0) << " connections waiting";

  const auto payload = pattern_bytes(300000, static_cast<std::uint32_t>(round));
  const auto file = home.path() / "payload.bin";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(payload.data()),
             static_cast<std::streamsize>(payload.size()));
  std::filesystem::create_directories(home.path() / "send");
  cli::Process sender({"send", file.string(), "--connect", "127.0.0.1:" + std::to_string(port),
                       "--no-discovery", "--timeout", "15"},
                      home.path() / "send");
  const int sent = sender.wait(30s);
  EXPECT_EQ(sent, 0) << "round " << round << ": " << sender.out_text() << sender.err_text();
  const auto received = home.path() / "serve" / "Downloads" / "Brackenfly" / "payload.bin";
  const bool arrived = sent == 0 && wait_until([&] { return read_file(received) == payload; });
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.err_text();
  EXPECT_TRUE(arrived) << "round " << round << ": the program said: " << server.err_text();
  return arrived;
}

TEST(AcceptUnderADescriptorLimit, ATransferAfterAFloodOfConnectionsSucceedsEveryTime) {
  constexpr int ROUNDS = 10;
  int served = 0;
  for (int round = 0; round < ROUNDS; ++round) served += serves_after_a_flood(round);
  EXPECT_EQ(served, ROUNDS);
}

}  // namespace
}  // namespace bf::test
