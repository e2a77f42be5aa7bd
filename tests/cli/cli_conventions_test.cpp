// brackenfly-cli as scripts use it: help and version, the folder `serve --into` fills, a send
// that outlives its timeout, and two tools sending to each other at once.
// The tool runs as a child process (posix_spawn); Linux only, see linux_only_windows_test.cpp.
#ifndef _WIN32
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "brackenfly_version.h"
#include "cli/cli_process.h"
#include "platform/socket.h"

namespace bf::cli {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_random_file(const std::filesystem::path& path, std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::mt19937_64 random(seed);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    auto word = random();
    std::copy_n(reinterpret_cast<const char*>(&word), 8, bytes.data() + i);
  }
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The commands the general usage lists, read from its "commands:" block, so a command added
// to the tool is checked here too.
std::vector<std::string> listed_commands(const std::string& usage) {
  std::vector<std::string> names;
  auto at = usage.find("\ncommands:\n");
  if (at == std::string::npos) return names;
  std::istringstream block(usage.substr(at + 11));
  for (std::string line; std::getline(block, line) && !line.empty();) {
    std::istringstream words(line);
    std::string name;
    words >> name;
    names.push_back(name);
  }
  return names;
}

TEST_F(CliEndToEnd, EveryCommandExplainsItselfThreeWays) {
  Process all({"--help"}, root / "send");
  EXPECT_EQ(all.wait(), 0);
  EXPECT_NE(all.out_text().find("exit status"), std::string::npos);
  const auto commands = listed_commands(all.out_text());
  for (const char* known : {"serve", "send", "text", "peers", "help"}) {
    EXPECT_NE(std::find(commands.begin(), commands.end(), known), commands.end()) << known;
  }

  for (const auto& command : commands) {
    EXPECT_NE(all.out_text().find("brackenfly-cli " + command), std::string::npos) << command;
    const std::string head = "usage: brackenfly-cli " + command;
    const std::vector<std::vector<std::string>> askings{
        {"help", command}, {command, "--help"}, {command, "-h"}};
    for (const auto& asking : askings) {
      SCOPED_TRACE(asking[0] + " " + asking[1]);
      Process process(asking, root / "send");
      EXPECT_EQ(process.wait(), 0) << process.err_text();
      EXPECT_EQ(process.out_text().rfind(head, 0), 0u) << process.out_text();
      EXPECT_EQ(process.err_text(), "");
      // The commands that run an engine answer offers and listen.
      if (command == "serve" || command == "send" || command == "text" || command == "peers") {
        EXPECT_NE(process.out_text().find("--accept all|none"), std::string::npos);
        EXPECT_NE(process.out_text().find("--port N"), std::string::npos);
      }
    }
  }
  // Help wins over whatever else is wrong on the line.
  Process helped({"send", "--frobnicate", "--help"}, root / "send");
  EXPECT_EQ(helped.wait(), 0);
  EXPECT_EQ(helped.out_text().rfind("usage: brackenfly-cli send", 0), 0u);

  Process version({"--version"}, root / "send");
  EXPECT_EQ(version.wait(), 0);
  EXPECT_EQ(version.out_text(), std::string("brackenfly-cli ") + BF_VERSION + "\n");
}

TEST_F(CliEndToEnd, ServeIntoAFolderItMakesWithTheUsualSafeNames) {
  auto into = root / "inbox" / "deeper";
  // A port that was free a moment ago: the server listens exactly there.
  auto probe = listen_tcp_any_ipv4();
  ASSERT_TRUE(probe.ok());
  const std::uint16_t wanted = *local_port(*probe);
  probe->close();
  std::uint16_t port = start_server({"--accept", "all", "--exit-after", "2", "--into",
                                     into.string(), "--port", std::to_string(wanted)});
  ASSERT_EQ(port, wanted);
  auto file = root / "report.txt";
  std::ofstream(file) << "quarterly";
  // The same name twice: the second gets a name of its own instead of replacing the first.
  Process sender({"send", file.string(), file.string(), "--connect",
                  "127.0.0.1:" + std::to_string(port), "--no-discovery", "--timeout", "20"},
                 root / "send");
  EXPECT_EQ(sender.wait(), 0) << sender.err_text();
  EXPECT_EQ(server->wait(), 0) << server->err_text();

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(into)) {
    names.push_back(entry.path().filename().string());
    EXPECT_EQ(read_file(entry.path()), "quarterly") << entry.path();
  }
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1], "report.txt");
  EXPECT_NE(names[0], "report.txt");
  // The home's own folder is neither filled nor made: this run does not use it.
  EXPECT_FALSE(std::filesystem::exists(root / "serve" / "Downloads" / "Brackenfly"));
}

TEST_F(CliEndToEnd, AnOfferNobodyAnswersEndsInTheUnfinishedStatus) {
  // Without --accept the server leaves the offer waiting.
  std::uint16_t port = start_server({});
  ASSERT_NE(port, 0);
  auto file = root / "unanswered.txt";
  std::ofstream(file) << "hello?";
  Process sender({"send", file.string(), "--connect", "127.0.0.1:" + std::to_string(port),
                  "--no-discovery", "--timeout", "1"},
                 root / "send");
  EXPECT_EQ(sender.wait(), 4) << sender.err_text();
  EXPECT_NE(sender.err_text().find("timed out"), std::string::npos) << sender.err_text();
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(), 0);
}

// Both tools offer a file and accept the other's at the same time; each ends only when its
// own file is delivered and the other's has arrived whole.
TEST_F(CliEndToEnd, TwoToolsSendToEachOtherAtOnce) {
  constexpr std::size_t SIZE = 64u << 20;
  std::filesystem::create_directories(root / "files");
  auto a_file = root / "files" / "from-a.bin";
  auto b_file = root / "files" / "from-b.bin";
  write_random_file(a_file, SIZE, 1);
  write_random_file(b_file, SIZE, 2);
  auto b_home = root / "b-home";

  // B prints its port first and waits for a peer; its output goes to a pipe.
  Process b({"send", b_file.string(), "--accept", "all", "--no-discovery", "--home",
             b_home.string(), "--timeout", "120"},
            root / "unused");
  auto listening = b.read_line();
  ASSERT_TRUE(listening);
  ASSERT_EQ(listening->rfind("listening on port ", 0), 0u) << *listening;
  const std::string port = listening->substr(std::string("listening on port ").size());

  Process a({"send", a_file.string(), "--accept", "all", "--connect", "127.0.0.1:" + port,
             "--no-discovery", "--quiet", "--timeout", "120"},
            root / "send");
  // Bounded generously: the sanitizer build runs the same 128 MiB.
  EXPECT_EQ(a.wait(150s), 0) << a.err_text();
  EXPECT_EQ(b.wait(150s), 0) << b.err_text();

  // Quiet: one summary line. Piped: a line for each finished transfer and nothing else.
  EXPECT_EQ(a.out_text(), "sent 1, received 1, failed 0\n");
  auto b_lines = lines_of(b.out_text());
  ASSERT_EQ(b_lines.size(), 2u) << b.out_text();
  std::sort(b_lines.begin(), b_lines.end());
  EXPECT_EQ(b_lines[0].rfind("receiving from-a.bin from ", 0), 0u) << b_lines[0];
  EXPECT_EQ(b_lines[1].rfind("sending from-b.bin to ", 0), 0u) << b_lines[1];
  for (const auto& line : b_lines) EXPECT_NE(line.find(": completed"), std::string::npos);

  EXPECT_TRUE(read_file(root / "send" / "Downloads" / "Brackenfly" / "from-b.bin") ==
              read_file(b_file));
  EXPECT_TRUE(read_file(b_home / "Downloads" / "Brackenfly" / "from-a.bin") == read_file(a_file));
}

}  // namespace
}  // namespace bf::cli

#endif
