// What reaches the storage device, and in which order, when a file is received: read from the
// system calls of the real program under strace (a crash test cannot see the page cache).
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cli_process.h"
#include "manager/engine_fixture.h"
#include "manager/state/history.h"

namespace bf::test {
namespace {

constexpr const char* STRACE = "/usr/bin/strace";

struct Call {
  enum Kind { Sync, Rename } kind;
  std::string path;  // Sync: the synced file or folder; Rename: the source
  std::string target;
};

// fsync/fdatasync with the descriptor's path (strace -y) and renames with both paths, in the
// order the calls began. A call split by another thread's line keeps its first line.
std::vector<Call> read_calls(const std::filesystem::path& log) {
  static const std::regex sync_call(R"re((?:fsync|fdatasync)\(\d+<([^>]*)>)re");
  static const std::regex rename_call(
      R"re(rename(?:at2?)?\((?:[^"]*)"([^"]*)",(?:[^"]*)"([^"]*)")re");
  std::vector<Call> calls;
  std::ifstream in(log);
  std::string line;
  std::smatch match;
  while (std::getline(in, line)) {
    if (std::regex_search(line, match, sync_call)) {
      calls.push_back({Call::Sync, match[1], ""});
    } else if (std::regex_search(line, match, rename_call)) {
      // As strace -y gives descriptors' paths: without links.
      calls.push_back({Call::Rename, std::filesystem::weakly_canonical(match[1].str()).string(),
                       std::filesystem::weakly_canonical(match[2].str()).string()});
    }
  }
  return calls;
}

bool synced_between(const std::vector<Call>& calls, std::size_t from, std::size_t to,
                    const std::string& path) {
  for (std::size_t i = from; i < to && i < calls.size(); ++i) {
    if (calls[i].kind == Call::Sync && calls[i].path == path) return true;
  }
  return false;
}

TEST(ReceiveDurability, FileNameAndHistoryReachTheDeviceBeforeTheRecordSaysCompleted) {
  if (std::system((std::string(STRACE) + " -o /dev/null /bin/true >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "strace cannot run here";
  }
  TempDir home;
  const std::filesystem::path log = home.path() / "calls.txt";
  const std::string id = "9e3b1c70-5a2d-4f8e-b1c4-7d6a0e2f3b85";
  auto bytes = pattern_bytes(70000, 11);
  {
    cli::Process server(
        {"serve", "--no-discovery", "--json", "--accept", "all", "--exit-after", "1"}, home.path(),
        // LeakSanitizer cannot run under ptrace; in a sanitizer build the leak check at exit
        // would fail the traced program.
        {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", STRACE, "-f", "-qq", "-y", "-s", "4096",
         "-e", "trace=fsync,fdatasync,rename,renameat,renameat2", "-o", log.string()});
    auto line = server.read_line();
    ASSERT_TRUE(line);
    auto listening = nlohmann::json::parse(*line);
    ASSERT_EQ(listening["event"], "listening");
    FakePeer peer(listening["port"].get<std::uint16_t>());
    ASSERT_TRUE(peer.read_type(wire::HELLO));
    peer.send_hello("Sender-1", "Sender");
    peer.send(build_file_offer(id, "notes.bin", bytes.size(), "application/octet-stream"));
    ASSERT_TRUE(peer.read_type(wire::FILE_ACCEPT));
    peer.send(build_file_start(id, "notes.bin", bytes.size(), "application/octet-stream"));
    peer.send_chunk(id, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 65536));
    peer.send_chunk(id, std::vector<std::uint8_t>(bytes.begin() + 65536, bytes.end()));
    peer.send(build_transfer_message(wire::FILE_END, id));
    ASSERT_EQ(server.wait(), 0) << server.err_text();
  }
  auto paths = app_paths(home.path());
  const std::string config_dir = std::filesystem::canonical(paths.config_dir).string();
  const std::string received_dir = std::filesystem::canonical(paths.received_dir).string();
  const std::string history = config_dir + "/" + std::string(HISTORY_FILE_NAME);
  const std::string final_file = received_dir + "/notes.bin";
  ASSERT_EQ(read_file(final_file), bytes);

  auto calls = read_calls(log);
  std::vector<std::size_t> history_renames;
  std::optional<std::size_t> final_rename;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].kind != Call::Rename) continue;
    if (calls[i].target == history) history_renames.push_back(i);
    if (calls[i].target == final_file) final_rename = i;
  }
  ASSERT_FALSE(history_renames.empty());
  ASSERT_TRUE(final_rename);

  // Each history copy is on the device before it takes the name, and the folder after it.
  for (std::size_t k = 0; k < history_renames.size(); ++k) {
    std::size_t at = history_renames[k];
    std::size_t next = k + 1 < history_renames.size() ? history_renames[k + 1] : calls.size();
    EXPECT_TRUE(synced_between(calls, 0, at, calls[at].path)) << calls[at].path;
    EXPECT_TRUE(synced_between(calls, at + 1, next, config_dir)) << "after history copy " << k;
  }
  // The received file is synced before its final name, and that name before the history that
  // can hold COMPLETED (any copy written after the rename) replaces the last one.
  EXPECT_TRUE(synced_between(calls, 0, *final_rename, calls[*final_rename].path));
  std::size_t completed_save = calls.size();
  for (std::size_t at : history_renames) {
    if (at > *final_rename) {
      completed_save = at;
      break;
    }
  }
  ASSERT_LT(completed_save, calls.size()) << "no history saved after the file was complete";
  EXPECT_TRUE(synced_between(calls, *final_rename + 1, completed_save, received_dir));
}

}  // namespace
}  // namespace bf::test
