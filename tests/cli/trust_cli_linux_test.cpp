// A device verified with `trust --yes --auto-accept` sends to `serve --accept trusted` without
// being asked; once forgotten, its offers are refused again. Both commands work while the
// device is away, from what the serving side remembers of it.
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_process.h"

namespace bf::cli {
namespace {

class TrustCli : public CliEndToEnd {
 protected:
  // A send of one small file to a `serve --accept trusted --exit-after 1`; its exit status.
  int send_to_trusted_serve(const std::string& name) {
    std::uint16_t port = start_server({"--accept", "trusted", "--exit-after", "1"});
    EXPECT_NE(port, 0);
    auto file = root / name;
    std::ofstream(file) << "for a trusted device only";
    Process send({"send", file.string(), "--connect", "127.0.0.1:" + std::to_string(port),
                  "--no-discovery", "--timeout", "20"},
                 root / "send");
    const int status = send.wait();
    if (status == 0) {
      EXPECT_EQ(server->wait(), 0) << server->err_text();
    } else {
      server->signal(SIGTERM);
      server->wait();
    }
    return status;
  }
  Process run_on_serve_side(std::vector<std::string> args) {
    args.push_back("--no-discovery");
    return Process(args, root / "serve");
  }
};

TEST_F(TrustCli, TrustedDeviceSendsWithoutAskingUntilForgotten) {
  // First contact: encrypted, so the serving side now knows the sender's key.
  std::uint16_t port = start_server({"--accept", "none"});
  ASSERT_NE(port, 0);
  Process text({"text", "hello", "--connect", "127.0.0.1:" + std::to_string(port), "--no-discovery",
                "--timeout", "20"},
               root / "send");
  EXPECT_EQ(text.wait(), 0) << text.err_text();
  ASSERT_TRUE(server_event([](const nlohmann::json& e) { return e["event"] == "text"; }));
  // The sender's id: its host name and the suffix its first run chose.
  std::ifstream suffix_file(root / "send" / ".config" / "brackenfly" / "peer_identity.txt");
  std::string suffix;
  suffix_file >> suffix;
  const std::string id = "cli-test-" + suffix;
  server->signal(SIGTERM);
  server->wait();

  // Nobody at a terminal to confirm, and no --yes: nothing changes.
  // Only an encrypted contact makes a device known: `trust` finds it, and shows its code.
  Process unconfirmed = run_on_serve_side({"trust", id});
  EXPECT_EQ(unconfirmed.wait(), 2) << unconfirmed.err_text();
  EXPECT_TRUE(std::regex_search(unconfirmed.out_text(), std::regex("\\ncode [0-9]{3} [0-9]{3}\\n")))
      << unconfirmed.out_text();
  EXPECT_EQ(send_to_trusted_serve("first.txt"), 1) << "refused while not trusted";

  Process trust = run_on_serve_side({"trust", id, "--yes", "--auto-accept"});
  EXPECT_EQ(trust.wait(), 0) << trust.err_text();
  EXPECT_EQ(send_to_trusted_serve("second.txt"), 0);
  EXPECT_TRUE(std::filesystem::exists(root / "serve" / "Downloads" / "Brackenfly" / "second.txt"));

  Process forget = run_on_serve_side({"forget", id});
  EXPECT_EQ(forget.wait(), 0) << forget.err_text();
  EXPECT_EQ(send_to_trusted_serve("third.txt"), 1) << "refused again once forgotten";
  // (That contact made it known again, as a first one.) A device never met is no device.
  Process unknown = run_on_serve_side({"forget", "Nobody-0000"});
  EXPECT_EQ(unknown.wait(), 1);
}

}  // namespace
}  // namespace bf::cli
