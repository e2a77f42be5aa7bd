#pragma once
// Command-line arguments of brackenfly-cli, and the usage texts drawn from one table of
// commands and options.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/socket.h"

namespace bf::cli {

enum class Command { Serve, Send, Text, Peers, Trust, Forget, Doctor, Help, Version };
// Trusted: only offers from verified devices set to send without asking (the engine takes
// those itself); every other offer is rejected.
enum class AutoAnswer { Wait, All, None, Trusted };

// Exit statuses, as the manual page and `help` list them.
enum ExitStatus : int {
  EXIT_DONE = 0,
  EXIT_FAILED = 1,     // a transfer failed or was rejected; the tool could not listen
  EXIT_USAGE = 2,      // bad usage, or something that can never be sent
  EXIT_NO_PEER = 3,    // no peer connected within the timeout
  EXIT_UNFINISHED = 4  // a peer was connected but the transfers did not end in time
};

struct Endpoint {
  Ipv4Address address{};
  std::uint16_t port = 0;
  std::string text;  // "HOST:PORT" as given: the connection's key until the peer greets
};

struct Options {
  Command command = Command::Help;
  std::optional<Command> help_for;            // help: the command asked about
  std::vector<std::filesystem::path> files;   // send
  std::string text;                           // text
  std::optional<std::string> to;              // send, text: peer id, name or address
  std::string device;                         // trust, forget: peer id or name
  bool yes = false;                           // trust: the codes were compared already
  bool auto_accept = false;                   // trust: take its files without asking
  std::optional<unsigned> exit_after;         // serve: finished receives
  std::optional<std::filesystem::path> into;  // serve: received files go here
  double wait_seconds = 3.0;                  // peers: how long to discover before listing
  AutoAnswer accept = AutoAnswer::Wait;       // every command: offers that arrive
  std::uint16_t port = 0;                     // 0: a port chosen by the system
  std::optional<std::filesystem::path> home;  // instead of HOME
  std::vector<Endpoint> connect;
  bool discovery = true;
  bool encryption = true;
  bool json = false;
  bool quiet = false;
  double timeout_seconds = 60.0;
};

// The options, or a one-line reason they are wrong (exit status 2).
Result<Options, std::string> parse_options(const std::vector<std::string_view>& args);
// "HOST:PORT" with a dotted-quad IPv4 host (or localhost) and a port 1..65535.
std::optional<Endpoint> parse_endpoint(std::string_view text);

// Every command, the options they share, and the exit statuses.
std::string usage_text();
// One command's usage line, what it does, and every option it takes.
std::string command_usage(Command command);
// "brackenfly-cli VERSION".
std::string version_text();

}  // namespace bf::cli
