// Two brackenfly-cli processes with discovery on, each in a private network namespace: they
// find each other, only the smaller PeerId dials, and a text and a file go through.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/options.h"
#include "mdns/netns.h"

// Runs the real command-line tool as child processes in two network namespaces and judges them by
// exit code, JSON output and the files they leave behind. The fixture prepares one home folder and
// host name per namespace. Its run() builds a shell command, blocks until the child ends and
// returns an Outcome that the tests search with any_event. Since run() blocks, a test that needs
// two tools at once puts one on a thread and reads that Outcome only after joining it. One case
// checks option parsing alone and starts no process.
extern char** environ;

namespace bf::cli {
namespace {

// What one finished run left behind. `text` holds the whole output, stderr included, and serves as
// the failure message; `events` holds just the lines that parsed as JSON, in output order. `code`
// stays -1 when the child could not be started or did not exit normally.
struct Outcome {
  int code = -1;
  std::vector<nlohmann::json> events;
  std::string text;
};

class DiscoveryCli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    links_ = test::Namespaces::create(2, why);
    // Skipping returns from SetUp here, so `root_` stays empty and no home exists. TearDown still
    // runs after a skip, which is why it checks `root_` first.
    if (!links_) GTEST_SKIP() << why;
    std::random_device random;
    // The random number keeps the folders of test runs going on at the same time apart.
    root_ = std::filesystem::temp_directory_path() / ("bf-cli-mdns-" + std::to_string(random()));
    make_home(1, "aaa", "1111");
    make_home(2, "bbb", "2222");
  }
  void TearDown() override {
    // The error_code overload reports a failed removal here instead of throwing out of TearDown.
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }

  std::filesystem::path home(int index) const { return root_ / ("home" + std::to_string(index)); }

  // Presets the saved suffix so that the PeerId is known beforehand: host "bbb" with suffix "2222"
  // gives "bbb-2222". Calling it again overwrites the suffix, which puts a home back to its
  // starting identity. `index` counts from 1, as the namespaces do, while `hosts_` counts from 0.
  void make_home(int index, const std::string& host, const std::string& suffix) {
    std::filesystem::create_directories(home(index) / ".config" / "brackenfly");
    std::ofstream(home(index) / ".config" / "brackenfly" / "peer_identity.txt") << suffix;
    hosts_[index - 1] = host;
  }

  // Runs the tool inside namespace `index` (bounded by `timeout`), with its own HOME.
  Outcome run(int index, const std::string& arguments, int seconds = 40) const {
    // `env -i` empties the environment, so the tool sees this HOME and HOSTNAME and not those of
    // the machine running the test. If the time limit strikes, `timeout` exits with 124, so a test
    // that expects 0 fails instead of hanging.
    std::string command = "timeout " + std::to_string(seconds) + " ip netns exec " +
                          links_->name(index) + " env -i HOME=" + home(index).string() +
                          " HOSTNAME=" + hosts_[index - 1] + " PATH=/usr/bin:/bin";
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      // Sanitizer settings carry over so the sanitizer build checks the child too.
      if (entry.rfind("ASAN_", 0) == 0 || entry.rfind("UBSAN_", 0) == 0 ||
          entry.rfind("LSAN_", 0) == 0) {
        // Added before the tool's path, where `env` still reads NAME=value words as settings and
        // not as the command.
        command += " '" + entry + "'";
      }
    }
    // The string goes through a shell, so an argument with spaces needs its own quotes from the
    // caller.
    command += std::string(" ") + BF_CLI_PATH + " " + arguments + " 2>&1";
    Outcome outcome;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return outcome;
    std::array<char, 4096> buffer;
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) outcome.text += buffer.data();
    // Gives a wait status, not an exit code; the next line unpacks it.
    int status = ::pclose(pipe);
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream lines(outcome.text);
    for (std::string line; std::getline(lines, line);) {
      // With exceptions turned off, a line that is not JSON comes back as discarded. Plain
      // messages therefore stay in `text` and never become events.
      auto event = nlohmann::json::parse(line, nullptr, false);
      if (!event.is_discarded()) outcome.events.push_back(std::move(event));
    }
    return outcome;
  }

  // Whether a program in namespace `index` has its mDNS socket open (UDP port 5353, 14E9).
  bool mdns_socket_open(int index) const {
    bool open = false;
    links_->run_in(index, [&] {
      // A network namespace belongs to a thread. `thread-self` shows the table of the calling
      // thread, where `/proc/self` would show that of the main thread.
      std::ifstream table("/proc/thread-self/net/udp");
      std::string line;
      std::getline(table, line);  // the header
      while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        // The second column is the local address and port in hexadecimal, such as 00000000:14E9;
        // 0x14E9 is 20 * 256 + 233 = 5353.
        if (local.ends_with(":14E9")) open = true;
      }
    });
    return open;
  }

  std::optional<test::Namespaces> links_;
  std::filesystem::path root_;
  std::string hosts_[2];
};

TEST(PeersOptions, WaitTakesNonNegativeSecondsAndOnlyForPeers) {
  auto parsed = parse_options({"peers", "--wait", "2.5", "--no-discovery"});
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->command, Command::Peers);
  EXPECT_EQ(parsed->wait_seconds, 2.5);
  EXPECT_FALSE(parsed->discovery);
  // In turn: no value, a negative one, one that is no number, a stray argument, and the option
  // given to another command.
  for (auto bad : std::vector<std::vector<std::string_view>>{{"peers", "--wait"},
                                                             {"peers", "--wait", "-1"},
                                                             {"peers", "--wait", "x"},
                                                             {"peers", "extra"},
                                                             {"serve", "--wait", "1"}}) {
    EXPECT_FALSE(parse_options(bad).ok()) << bad.back();
  }
}

// False when there are no events at all. A check that something did not happen therefore needs a
// positive check on the same Outcome beside it.
bool any_event(const Outcome& o, const std::function<bool(const nlohmann::json&)>& match) {
  return std::any_of(o.events.begin(), o.events.end(), match);
}

TEST_F(DiscoveryCli, TwoToolsFindEachOtherAndExchangeATextAndAFile) {
  if (IsSkipped()) return;
  // The fixed seed gives the same bytes in every run.
  std::vector<char> bytes(300'000);
  std::mt19937 random(3);
  for (auto& b : bytes) b = static_cast<char>(random());
  auto file = root_ / "report.bin";
  std::ofstream(file, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

  Outcome served;
  // The text is sent before the file, so the server has to outlive it: the file, not the text, is
  // expected to meet `--exit-after 1`.
  std::thread server([&] { served = run(2, "serve --json --accept all --exit-after 1"); });

  // These three share home 1 and so run one after the other; a second program on a folder in use
  // is refused.
  Outcome listed = run(1, "peers --wait 4 --json");
  Outcome texted = run(1, "text 'hello by discovery' --to bbb-2222 --json --timeout 20");
  Outcome sent = run(1, "send " + file.string() + " --to bbb-2222 --json --timeout 20");
  server.join();

  EXPECT_EQ(listed.code, 0) << listed.text;
  EXPECT_TRUE(any_event(listed, [](const auto& e) { return e["id"] == "bbb-2222"; }))
      << listed.text;
  EXPECT_EQ(texted.code, 0) << texted.text;
  EXPECT_EQ(sent.code, 0) << sent.text;
  EXPECT_EQ(served.code, 0) << served.text;
  EXPECT_TRUE(any_event(served, [](const auto& e) { return e["text"] == "hello by discovery"; }))
      << served.text;
  // bbb-2222 sorts after aaa-1111: it waits for the other side and never dials.
  EXPECT_FALSE(any_event(served, [](const auto& e) { return e["status"] == "connecting"; }))
      << served.text;
  std::ifstream received(home(2) / "Downloads" / "Brackenfly" / "report.bin", std::ios::binary);
  std::vector<char> got((std::istreambuf_iterator<char>(received)), {});
  EXPECT_TRUE(got == bytes);
}

// Returns the file's bytes untrimmed, or an empty string if it cannot be opened.
std::string identity_of(const std::filesystem::path& home) {
  std::ifstream file(home / ".config" / "brackenfly" / "peer_identity.txt");
  return std::string((std::istreambuf_iterator<char>(file)), {});
}

// Leaving out `own_id` keeps a tool that lists itself from passing as connected to the other one.
bool connected_to_other_than(const Outcome& o, const std::string& own_id) {
  return any_event(o, [&](const auto& e) {
    return e["event"] == "peer" && e["status"] == "connected" && e["id"] != own_id;
  });
}

// A 68-character device name (84 bytes) cannot be one DNS label: the PeerId keeps what fits
// of it, cut between characters, and the suffix; the whole name comes with the TXT record.
TEST_F(DiscoveryCli, ALongDeviceNameIsFoundByAnotherToolAndByZeroconf) {
  if (IsSkipped()) return;
  // 57 one-byte letters and 11 characters of three bytes each: 57 + 33 = 90 bytes.
  const std::string long_name = std::string(57, 'a') + "设备设备设备设备设备设";
  ASSERT_EQ(long_name.size(), 90u);
  // Replaces the host name from SetUp and must come before the server thread starts, as run()
  // reads it there. The saved suffix stays "1111".
  hosts_[0] = long_name;
  // 62 bytes are left for the name and "-1111": the 58th byte falls inside "设".
  const std::string expected_id = std::string(57, 'a') + "-1111";

  bool have_zeroconf = std::system("/usr/bin/python3 -c 'import zeroconf' >/dev/null 2>&1") == 0;
  auto script = root_ / "browse.py";
  // Prints the service name and the peerName property in hex, so the terminal encoding cannot
  // alter the non-ASCII bytes.
  std::ofstream(script) << "import time\n"
                           "from zeroconf import Zeroconf, ServiceBrowser\n"
                           "zc = Zeroconf()\n"
                           "found = []\n"
                           "class Listener:\n"
                           "    def add_service(self, z, t, n): found.append(n)\n"
                           "    def update_service(self, z, t, n): pass\n"
                           "    def remove_service(self, z, t, n): pass\n"
                           "b = ServiceBrowser(zc, \"_brackenfly._tcp.local.\", Listener())\n"
                           "end = time.time() + 8\n"
                           "while not found and time.time() < end: time.sleep(0.1)\n"
                           "for n in found:\n"
                           "    i = zc.get_service_info(\"_brackenfly._tcp.local.\", n, 3000)\n"
                           "    name = i.properties[b\"peerName\"].hex() if i else \"none\"\n"
                           "    print(n.encode().hex(), name)\n"
                           "zc.close()\n";

  Outcome served;
  // Without `--exit-after` the time limit ends this server, so its code is not checked. The 20 s
  // cover the 4 s listing and the 15 s allowed to the script.
  std::thread server([&] { served = run(1, "serve --json", 20); });
  Outcome listed = run(2, "peers --wait 4 --json");
  std::string zeroconf;
  if (have_zeroconf) {
    zeroconf = bf::test::run_output("timeout 15 ip netns exec " + links_->name(2) +
                                    " /usr/bin/python3 " + script.string() + " 2>&1");
  }
  server.join();

  EXPECT_TRUE(any_event(listed, [&](const auto& e) {
    return e["event"] == "peer" && e["id"] == expected_id && e["name"] == long_name;
  })) << listed.text;
  // Comes after the check between the two tools, which thus counts even where the Python module is
  // absent.
  if (!have_zeroconf) GTEST_SKIP() << "python3-zeroconf is not installed";
  auto hex = [](const std::string& bytes) {
    std::string out;
    // Unsigned, so that a byte such as 0xe8 gives the indexes 14 and 8; a negative char would
    // index before the digits.
    for (unsigned char c : bytes) {
      const char* digits = "0123456789abcdef";
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  };
  // Compares the whole output, so a second service or any Python error text fails the test too.
  EXPECT_EQ(zeroconf, hex(expected_id + "._brackenfly._tcp.local.") + " " + hex(long_name) + "\n");
}

// A copied configuration folder: two tools with one PeerId on one link, started together or
// each announced before their links are joined. Within 10 s of sharing the link one has
// taken a new identity and saved it, and each lists the other as connected.
TEST_F(DiscoveryCli, TwoToolsWithOneIdEndWithTwoNames) {
  if (IsSkipped()) return;
  struct Case {
    const char* what;
    int joined_after_s;
  };
  for (const Case c : {Case{"started together", 0}, Case{"links joined later", 2}}) {
    SCOPED_TRACE(c.what);
    // Both homes are reset because the previous case leaves a new identity saved in one of them.
    make_home(1, "aaa", "1111");
    make_home(2, "aaa", "1111");
    if (c.joined_after_s > 0) {
      // Cut before either tool starts, so each announces the shared name without hearing the
      // other.
      ASSERT_EQ(links_->shell(2, "ip link set eth0 down"), 0);
    }
    Outcome first;
    Outcome second;
    // The limit grows with the delay: joined after 2 s, the tools run for 12 s and still share the
    // link for about 10.
    std::thread one([&] { first = run(1, "serve --json", 10 + c.joined_after_s); });
    std::thread two([&] { second = run(2, "serve --json", 10 + c.joined_after_s); });
    if (c.joined_after_s > 0) {
      std::this_thread::sleep_for(std::chrono::seconds(c.joined_after_s));
      // Not an ASSERT: returning here would destroy two threads not yet joined, which ends the
      // whole test program.
      EXPECT_EQ(links_->shell(2, "ip link set eth0 up"), 0);
    }
    one.join();
    two.join();

    std::string id_one = "aaa-" + identity_of(home(1));
    std::string id_two = "aaa-" + identity_of(home(2));
    EXPECT_NE(id_one, id_two);
    // Together with the check above, exactly one tool has kept the old identity.
    EXPECT_TRUE(id_one == "aaa-1111" || id_two == "aaa-1111") << "both gave the name up";
    EXPECT_TRUE(connected_to_other_than(first, id_one)) << first.text;
    EXPECT_TRUE(connected_to_other_than(second, id_two)) << second.text;
  }
}

TEST_F(DiscoveryCli, DoctorReportsInterfacesTheMdnsSocketAndTheDevicesHeard) {
  if (IsSkipped()) return;
  // The other device announces itself for longer than the doctor listens.
  Outcome other;
  std::thread announcing([&] { other = run(2, "peers --wait 8"); });
  // The doctor listens once the other device's responder is up.
  bool started = false;
  // Looks up to 200 times, 25 ms apart, so it gives up after about 5 s.
  for (int i = 0; i < 200 && !(started = mdns_socket_open(2)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  Outcome doctor;
  if (started) doctor = run(1, "doctor");
  announcing.join();
  // Asserted only after the join, since a fatal failure returns from the test at once.
  ASSERT_TRUE(started) << "the other device never opened its mDNS socket: " << other.text;

  EXPECT_EQ(doctor.code, 0) << doctor.text;
  // Matched as substrings; the peer's address stops at the colon because its port differs from run
  // to run.
  for (const char* line : {"eth0  10.77.0.1  up, carrier, multicast  (used by discovery)",
                           "lo  127.0.0.1  up, carrier, no multicast, loopback",
                           "mDNS port 5353: bound", "multicast group 224.0.0.251 on eth0: joined",
                           "devices heard in 5 s: 1", "bbb-2222 (bbb)  10.77.0.2:", "on eth0",
                           "listening port: chosen by the system at each start"}) {
    EXPECT_NE(doctor.text.find(line), std::string::npos) << line << "\n" << doctor.text;
  }
}

// A firewall that drops our own multicast makes every send fail: the panel and the CLI say so
// once on the status line, and the doctor names the interface and the reason.
TEST_F(DiscoveryCli, ARefusedMulticastSendIsSaidOnTheStatusLineAndByTheDoctor) {
  if (IsSkipped()) return;
  // The rule sits in namespace 1 alone. A packet dropped in the output hook makes the send itself
  // fail with "Operation not permitted", the reason both reports must show.
  ASSERT_EQ(links_->shell(1,
                          "nft add table ip bf '{ chain out { type filter hook output "
                          "priority 0; ip daddr 224.0.0.251 drop; }; }'"),
            0);
  Outcome listed = run(1, "peers --wait 3 --json");
  Outcome doctor = run(1, "doctor");

  // The refused sends are reported, yet the listing still has to end with 0.
  EXPECT_EQ(listed.code, 0) << listed.text;
  EXPECT_TRUE(any_event(listed, [](const auto& e) {
    return e["event"] == "status" &&
           e["text"] == "设备发现无法从 eth0 发出组播：Operation not permitted";
  })) << listed.text;
  EXPECT_EQ(doctor.code, 0) << doctor.text;
  EXPECT_NE(doctor.text.find("multicast send on eth0: failed (Operation not permitted)"),
            std::string::npos)
      << doctor.text;
}

}  // namespace
}  // namespace bf::cli
