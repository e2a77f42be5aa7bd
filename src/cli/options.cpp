#include "cli/options.h"

#include <charconv>
#include <cmath>

namespace bf::cli {

namespace {

template <class Number>
std::optional<Number> parse_number(std::string_view text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return {};
  return value;
}

std::optional<Ipv4Address> parse_ipv4(std::string_view text) {
  if (text == "localhost") return Ipv4Address{127, 0, 0, 1};
  Ipv4Address address{};
  for (int i = 0; i < 4; ++i) {
    auto dot = text.find('.');
    std::string_view field = i < 3 ? text.substr(0, dot) : text;
    if ((i < 3 && dot == std::string_view::npos) || field.empty() || field.size() > 3) return {};
    auto value = parse_number<unsigned>(field);
    if (!value || *value > 255) return {};
    address[i] = static_cast<std::uint8_t>(*value);
    if (i < 3) text.remove_prefix(dot + 1);
  }
  return address;
}

}  // namespace

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return {};
  auto address = parse_ipv4(text.substr(0, colon));
  auto port = parse_number<unsigned>(text.substr(colon + 1));
  if (!address || !port || *port == 0 || *port > 65535) return {};
  return Endpoint{*address, static_cast<std::uint16_t>(*port), std::string(text)};
}

std::string usage_text() {
  return "usage: brackenfly-cli serve [--accept all|none] [--exit-after N]\n"
         "       brackenfly-cli send FILE... [--to PEER]\n"
         "       brackenfly-cli text TEXT [--to PEER]\n"
         "       brackenfly-cli peers [--wait SECONDS]\n"
         "       brackenfly-cli doctor   (what discovery sees on this machine)\n"
         "options for every command:\n"
         "  --connect HOST:PORT  connect to this address directly (repeatable)\n"
         "  --no-discovery       do not announce or browse on the network\n"
         "  --json               one JSON object per line instead of human output\n"
         "  --timeout SECONDS    bound every wait (default 60)\n";
}

Result<Options, std::string> parse_options(const std::vector<std::string_view>& args) {
  Options options;
  if (args.empty()) return fail(std::string("no command given"));
  std::string_view command = args[0];
  if (command == "serve") {
    options.command = Command::Serve;
  } else if (command == "send") {
    options.command = Command::Send;
  } else if (command == "text") {
    options.command = Command::Text;
  } else if (command == "peers") {
    options.command = Command::Peers;
  } else if (command == "doctor") {
    options.command = Command::Doctor;
  } else if (command == "help" || command == "--help" || command == "-h") {
    options.command = Command::Help;
    return options;
  } else {
    return fail("unknown command: " + std::string(command));
  }

  std::vector<std::string_view> positional;
  bool options_ended = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (options_ended || arg.size() < 2 || arg.substr(0, 2) != "--") {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return {};
      return args[++i];
    };
    if (arg == "--no-discovery") {
      options.discovery = false;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--connect") {
      auto text = value();
      if (!text) return fail(std::string("--connect needs HOST:PORT"));
      auto endpoint = parse_endpoint(*text);
      if (!endpoint) return fail("not an IPv4 HOST:PORT: " + std::string(*text));
      options.connect.push_back(*endpoint);
    } else if (arg == "--timeout") {
      auto text = value();
      auto seconds = text ? parse_number<double>(*text) : std::nullopt;
      if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) {
        return fail(std::string("--timeout needs a positive number of seconds"));
      }
      options.timeout_seconds = *seconds;
    } else if (arg == "--to" && options.command != Command::Serve) {
      auto text = value();
      if (!text || text->empty()) return fail(std::string("--to needs a peer"));
      options.to = std::string(*text);
    } else if (arg == "--accept" && options.command == Command::Serve) {
      auto text = value();
      if (text == "all") {
        options.accept = AutoAnswer::All;
      } else if (text == "none") {
        options.accept = AutoAnswer::None;
      } else {
        return fail(std::string("--accept needs all or none"));
      }
    } else if (arg == "--wait" && options.command == Command::Peers) {
      auto text = value();
      auto seconds = text ? parse_number<double>(*text) : std::nullopt;
      if (!seconds || !std::isfinite(*seconds) || *seconds < 0) {
        return fail(std::string("--wait needs a number of seconds"));
      }
      options.wait_seconds = *seconds;
    } else if (arg == "--exit-after" && options.command == Command::Serve) {
      auto text = value();
      auto count = text ? parse_number<unsigned>(*text) : std::nullopt;
      if (!count || *count == 0) return fail(std::string("--exit-after needs a positive count"));
      options.exit_after = *count;
    } else {
      return fail("unknown option for " + std::string(command) + ": " + std::string(arg));
    }
  }

  switch (options.command) {
    case Command::Serve:
      if (!positional.empty()) return fail("unexpected argument: " + std::string(positional[0]));
      break;
    case Command::Send:
      if (positional.empty()) return fail(std::string("send needs at least one file"));
      for (auto file : positional) options.files.emplace_back(file);
      break;
    case Command::Peers:
    case Command::Doctor:
      if (!positional.empty()) return fail("unexpected argument: " + std::string(positional[0]));
      break;
    case Command::Text:
      if (positional.size() != 1) return fail(std::string("text needs exactly one TEXT"));
      options.text = std::string(positional[0]);
      break;
    case Command::Help:
      break;
  }
  return options;
}

}  // namespace bf::cli
