// brackenfly-cli: its arguments, and two real processes exchanging a file and a text over
// 127.0.0.1 with discovery off.
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/options.h"
#ifndef _WIN32
#include "cli/cli_process.h"

extern char** environ;
#endif

namespace bf::cli {
namespace {

using namespace std::chrono_literals;

TEST(CliOptions, GoodArguments) {
  auto serve = parse_options({"serve", "--accept", "all", "--exit-after", "2", "--no-discovery",
                              "--json", "--connect", "127.0.0.1:4000", "--timeout", "2.5"});
  ASSERT_TRUE(serve.ok()) << serve.error();
  EXPECT_EQ(serve->command, Command::Serve);
  EXPECT_EQ(serve->accept, AutoAnswer::All);
  EXPECT_EQ(serve->exit_after, 2u);
  EXPECT_FALSE(serve->discovery);
  EXPECT_TRUE(serve->json);
  ASSERT_EQ(serve->connect.size(), 1u);
  EXPECT_EQ(serve->connect[0].port, 4000);
  EXPECT_EQ(serve->connect[0].address, (Ipv4Address{127, 0, 0, 1}));
  EXPECT_EQ(serve->connect[0].text, "127.0.0.1:4000");
  EXPECT_EQ(serve->timeout_seconds, 2.5);

  auto send = parse_options({"send", "a.txt", "--to", "Desk", "b.txt", "--", "--odd-name"});
  ASSERT_TRUE(send.ok()) << send.error();
  EXPECT_EQ(send->files.size(), 3u);
  EXPECT_EQ(send->files[2], "--odd-name");
  EXPECT_EQ(send->to, "Desk");

  auto text = parse_options({"text", "hello there"});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->text, "hello there");

  // Every command answers offers, listens where told and lives in the home it is given.
  auto both_ways = parse_options(
      {"text", "hi", "--accept", "all", "--port", "4100", "--home", "/tmp/elsewhere", "--quiet"});
  ASSERT_TRUE(both_ways.ok()) << both_ways.error();
  EXPECT_EQ(both_ways->accept, AutoAnswer::All);
  EXPECT_EQ(both_ways->port, 4100);
  EXPECT_EQ(both_ways->home, std::filesystem::absolute("/tmp/elsewhere"));
  EXPECT_TRUE(both_ways->quiet);

  auto into = parse_options({"serve", "--into", "/tmp/inbox"});
  ASSERT_TRUE(into.ok()) << into.error();
  EXPECT_EQ(into->into, std::filesystem::absolute("/tmp/inbox"));
}

TEST(CliOptions, BadArgumentsAreRefusedWithAReason) {
  const std::string too_long(10001, 'x');
  const std::vector<std::vector<std::string_view>> cases = {
      {},
      {"fly"},
      {"send"},
      {"text"},
      {"text", "a", "b"},
      {"serve", "extra"},
      {"serve", "--accept", "some"},
      {"serve", "--exit-after", "0"},
      {"serve", "--to", "x"},
      {"send", "a", "--into", "x"},
      {"send", "a", "--accept", "some"},
      {"send", "a", "--port", "65536"},
      {"send", "a", "--home"},
      {"serve", "--json", "--quiet"},
      {"text", " \t\n"},
      {"text", too_long},
      {"text", "\xe3\x80"},
      {"help", "fly"},
      {"help", "send", "text"},
      {"send", "a", "--timeout", "-1"},
      {"send", "a", "--timeout"},
      {"send", "a", "--connect", "host-without-port"},
      {"send", "a", "--connect", "1.2.3:80"},
      {"send", "a", "--connect", "1.2.3.256:80"},
      {"send", "a", "--connect", "1.2.3.4:0"},
      {"send", "a", "--connect", "1.2.3.4:65536"},
      {"send", "a", "--frobnicate"},
  };
  for (const auto& args : cases) {
    auto parsed = parse_options(args);
    EXPECT_FALSE(parsed.ok()) << (args.empty() ? "(none)" : args[0]);
    if (!parsed.ok()) {
      EXPECT_FALSE(parsed.error().empty());
    }
  }
}

// The tool started as a child process: posix_spawn and pipes. Under Wine the Windows tool is
// exercised against the Linux one by the interoperability test instead.
#ifndef _WIN32

TEST_F(CliEndToEnd, SendDeliversFilesToAServeThatAcceptsAll) {
  std::uint16_t port = start_server({"--accept", "all", "--exit-after", "2"});
  ASSERT_NE(port, 0);
  std::vector<std::uint8_t> bytes(200000);
  std::mt19937 random(7);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  auto file = root / "payload.bin";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  auto empty = root / "empty.txt";
  std::ofstream(empty).close();

  Process sender(
      {"send", file.string(), empty.string(), "--connect", "127.0.0.1:" + std::to_string(port),
       "--no-discovery", "--json", "--timeout", "20"},
      root / "send");
  EXPECT_EQ(sender.wait(), 0) << sender.err_text();
  EXPECT_EQ(server->wait(), 0) << server->err_text();

  auto received = root / "serve" / "Downloads" / "Brackenfly" / "payload.bin";
  std::ifstream in(received, std::ios::binary);
  std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, bytes);
  EXPECT_TRUE(std::filesystem::exists(root / "serve" / "Downloads" / "Brackenfly" / "empty.txt"));
  // The same history file the program keeps.
  EXPECT_TRUE(
      std::filesystem::exists(root / "send" / ".config" / "brackenfly" / "transfer_history.json"));
}

TEST_F(CliEndToEnd, TextReachesTheServerAndRejectedFilesFailTheSend) {
  std::uint16_t port = start_server({"--accept", "none"});
  ASSERT_NE(port, 0);
  std::string address = "127.0.0.1:" + std::to_string(port);
  Process text(
      {"text", "你好, brackenfly", "--connect", address, "--no-discovery", "--timeout", "20"},
      root / "send");
  EXPECT_EQ(text.wait(), 0) << text.err_text();
  auto event = server_event([](const nlohmann::json& e) { return e["event"] == "text"; });
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["text"], "你好, brackenfly");
  EXPECT_EQ((*event)["peer"], "cli-test");

  auto file = root / "refused.txt";
  std::ofstream(file) << "no thanks";
  Process send({"send", file.string(), "--connect", address, "--no-discovery", "--timeout", "20"},
               root / "send");
  EXPECT_EQ(send.wait(), 1);
  EXPECT_NE(send.out_text().find("对方拒绝接收"), std::string::npos) << send.out_text();

  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(), 0);
}

// A peer that leaves after its work is done is no error: the receiving side's peer list shows
// it gone, and its status line stays empty.
TEST_F(CliEndToEnd, AFinishedTextRunLeavesNoStatusTextOnTheReceivingSide) {
  std::uint16_t port = start_server({"--accept", "none"});
  ASSERT_NE(port, 0);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  std::vector<nlohmann::json> seen;
  auto until = [&](const std::function<bool(const nlohmann::json&)>& match) {
    return server_event([&](const nlohmann::json& e) {
      seen.push_back(e);
      return match(e);
    });
  };
  for (const char* text : {"first", "second"}) {
    // A home (so a device) of its own for each run: the server's list then always shows a
    // new peer turning nearby, even when a run comes and goes between two of its looks.
    Process run({"text", text, "--connect", address, "--no-discovery", "--timeout", "20"},
                root / (std::string("send-") + text));
    EXPECT_EQ(run.wait(), 0) << run.err_text();
    // Both waited for, so the first run's ending is over before the second run's text
    // arrives. In either order: a run that has ended before the server's next look shows its
    // text and its peer turning nearby in the same look.
    bool text_shown = false;
    bool gone_nearby = false;
    ASSERT_TRUE(until([&](const nlohmann::json& e) {
      text_shown = text_shown || (e["event"] == "text" && e["text"] == text);
      gone_nearby = gone_nearby || (e["event"] == "peer" && e["status"] == "nearby");
      return text_shown && gone_nearby;
    })) << "text shown: "
        << text_shown << ", peer nearby: " << gone_nearby;
  }
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(), 0);
  while (auto line = server->read_line()) {
    seen.push_back(nlohmann::json::parse(*line, nullptr, false));
  }
  for (const auto& event : seen) {
    EXPECT_FALSE(event.is_object() && event.value("event", "") == "status") << event.dump();
  }
}

// More files than the 50 records the engine keeps: the first records leave the list long before
// the last file arrives, and both ends still finish as soon as the last one is done.
TEST_F(CliEndToEnd, ManyMoreFilesThanTheHistoryKeepsEndTheSendAtOnce) {
  constexpr int FILES = 300;
  std::uint16_t port = start_server({"--accept", "all", "--exit-after", std::to_string(FILES)});
  ASSERT_NE(port, 0);
  std::vector<std::string> args{"send"};
  std::filesystem::create_directories(root / "many");
  for (int i = 0; i < FILES; ++i) {
    auto file = root / "many" / ("f" + std::to_string(i) + ".bin");
    std::ofstream(file, std::ios::binary) << std::string(4096, static_cast<char>('a' + i % 26));
    args.push_back(file.string());
  }
  const std::vector<std::string> tail{"--connect",      "127.0.0.1:" + std::to_string(port),
                                      "--no-discovery", "--json",
                                      "--timeout",      "60"};
  args.insert(args.end(), tail.begin(), tail.end());
  Process sender(args, root / "send");
  // Both read at once: a server whose output nobody reads would stop at a full pipe.
  int sender_code = -1;
  int server_code = -1;
  const auto until = std::chrono::steady_clock::now() + 90s;
  while ((sender_code < 0 || server_code < 0) && std::chrono::steady_clock::now() < until) {
    if (sender_code < 0) sender_code = sender.wait(50ms);
    if (server_code < 0) server_code = server->wait(50ms);
  }
  EXPECT_EQ(sender_code, 0) << sender.err_text();
  EXPECT_EQ(server_code, 0) << server->err_text();

  auto folder = root / "serve" / "Downloads" / "Brackenfly";
  int received = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    received += entry.is_regular_file() && entry.file_size() == 4096;
  }
  EXPECT_EQ(received, FILES);
  for (const auto& side : {"send", "serve"}) {
    SCOPED_TRACE(side);
    std::ifstream history(root / side / ".config" / "brackenfly" / "transfer_history.json");
    auto records = nlohmann::json::parse(history, nullptr, false);
    ASSERT_FALSE(records.is_discarded());
    EXPECT_LE(records.size(), 50u);
  }
}

// A text cut off inside a UTF-8 sequence is refused with a message instead of ending the tool.
TEST_F(CliEndToEnd, TextCutInsideACharacterIsRefusedNotACrash) {
  std::uint16_t port = start_server({"--accept", "none"});
  ASSERT_NE(port, 0);
  Process text({"text", "\xe3\x80", "--connect", "127.0.0.1:" + std::to_string(port),
                "--no-discovery", "--timeout", "20"},
               root / "send");
  EXPECT_EQ(text.wait(), EXIT_USAGE) << text.err_text();
  EXPECT_NE(text.err_text().find("UTF-8"), std::string::npos) << text.err_text();
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(), 0);
}

TEST_F(CliEndToEnd, FailuresAreOneLineAndANonZeroExit) {
  // A port nobody listens on: bind one, note it, close it.
  auto listener = listen_tcp_any_ipv4();
  ASSERT_TRUE(listener.ok());
  std::uint16_t dead_port = *local_port(*listener);
  listener->close();

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  // A port somebody does listen on.
  auto taken = listen_tcp_any_ipv4();
  ASSERT_TRUE(taken.ok());
  const std::string taken_port = std::to_string(*local_port(*taken));

  const Case cases[] = {
      {"bad arguments", {"send"}, 2, "send needs at least one file"},
      {"unknown command", {"fly"}, 2, "unknown command: fly"},
      {"missing file",
       {"send", (root / "nope.bin").string(), "--no-discovery"},
       2,
       "not a readable file"},
      {"a folder is not a file", {"send", root.string(), "--no-discovery"}, 2, "not a readable"},
      {"blank text", {"text", "  \n ", "--no-discovery"}, 2, "the text is blank"},
      {"text over 10,000 characters",
       {"text", std::string(10001, 'z'), "--no-discovery"},
       2,
       "longer than 10000 characters"},
      {"unreachable address",
       {"text", "hi", "--connect", "127.0.0.1:" + std::to_string(dead_port), "--no-discovery"},
       3,
       "cannot connect to 127.0.0.1:" + std::to_string(dead_port)},
      {"nobody to send to",
       {"text", "hi", "--no-discovery", "--timeout", "0.3"},
       3,
       "no connected peer"},
      {"port in use",
       {"serve", "--port", taken_port, "--no-discovery"},
       1,
       "cannot listen on port " + taken_port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process process(c.args, root / "send");
    EXPECT_EQ(process.wait(), c.code);
    const std::string& err = process.err_text();
    EXPECT_EQ(err.rfind("brackenfly-cli: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

// Two programs on one configuration folder would announce one name and rewrite one identity
// file: the second is refused and told how to use another folder.
TEST_F(CliEndToEnd, ASecondProgramOnTheSameFolderIsRefused) {
  ASSERT_NE(start_server({}), 0);
  Process second({"text", "hi", "--no-discovery", "--timeout", "0.3"}, root / "serve");
  EXPECT_EQ(second.wait(), 1);
  const std::string& err = second.err_text();
  EXPECT_EQ(err.rfind("brackenfly-cli: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("--home DIR"), std::string::npos) << err;

  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(), 0);
  // Free again once the first has ended.
  Process after({"text", "hi", "--no-discovery", "--timeout", "0.3"}, root / "serve");
  after.wait();
  EXPECT_EQ(after.err_text().find("--home DIR"), std::string::npos) << after.err_text();
}

#endif

}  // namespace
}  // namespace bf::cli
