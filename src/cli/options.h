#pragma once
// Command-line arguments of brackenfly-cli.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/socket.h"

namespace bf::cli {

enum class Command { Serve, Send, Text, Peers, Doctor, Help };
enum class AutoAnswer { Wait, All, None };

struct Endpoint {
  Ipv4Address address{};
  std::uint16_t port = 0;
  std::string text;  // "HOST:PORT" as given: the connection's key until the peer greets
};

struct Options {
  Command command = Command::Help;
  std::vector<std::filesystem::path> files;  // send
  std::string text;                          // text
  std::optional<std::string> to;             // send, text: peer id, name or address
  AutoAnswer accept = AutoAnswer::Wait;      // serve
  std::optional<unsigned> exit_after;        // serve: finished receives
  double wait_seconds = 3.0;                 // peers: how long to discover before listing
  std::vector<Endpoint> connect;
  bool discovery = true;
  bool json = false;
  double timeout_seconds = 60.0;
};

// The options, or a one-line reason they are wrong.
Result<Options, std::string> parse_options(const std::vector<std::string_view>& args);
// "HOST:PORT" with a dotted-quad IPv4 host (or localhost) and a port 1..65535.
std::optional<Endpoint> parse_endpoint(std::string_view text);

std::string usage_text();

}  // namespace bf::cli
