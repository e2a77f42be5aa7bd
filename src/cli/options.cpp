/*
 * Turns the argument list into an Options value or a one-line reason for refusing it, and builds
 * the usage texts from the same tables. parse_options looks the command up, scans once for a help
 * request, then walks the words: takes_option decides whether an option belongs to the command,
 * and what is left over goes to check_positional at the end. Reading a value needs a branch in
 * parse_options as well as a table row, so a new option must be added in both places. The tables
 * are function-local statics, so pointers and references into them stay valid until the program
 * ends.
 */
#include "cli/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "brackenfly_version.h"
#include "manager/state/text_rules.h"
#include "platform/utf8.h"
#include "platform/utf8_path.h"

namespace bf::cli {

namespace {

// The views point at string literals, which live as long as the program; a row built from a
// temporary string would dangle.
struct OptionInfo {
  std::string_view name;   // "--port"
  std::string_view value;  // "N", or empty for a switch
  std::string_view help;
};

struct CommandInfo {
  Command command;
  std::string_view name;
  std::string_view arguments;  // after the command name in the usage line
  std::string_view summary;
  std::vector<OptionInfo> options;  // its own, besides the shared ones
};

// Options every command takes, in the order the usage texts list them.
const std::vector<OptionInfo>& shared_options() {
  // These rows decide what takes_option accepts, but they carry no behaviour: a row without a
  // matching branch in parse_options would be accepted and then ignored. --help is listed for the
  // usage text, since parse_options answers it before its main loop.
  static const std::vector<OptionInfo> options{
      {"--accept", "all|none|trusted",
       "answer every file offer that arrives (trusted: accept only from devices verified and "
       "set to send without asking, reject the rest; default: leave it waiting)"},
      {"--port", "N", "listen for peers on port N (default: a free port)"},
      {"--home", "DIR", "use DIR as the home folder: settings, identity, history, Downloads"},
      {"--connect", "HOST:PORT", "connect to this IPv4 address directly (repeatable)"},
      {"--no-discovery", "", "do not announce or browse on the network (no multicast)"},
      {"--no-encryption", "", "offer no encryption to peers (for measuring and debugging)"},
      {"--json", "", "print one JSON object per line"},
      {"--quiet", "", "print only errors and one summary line"},
      {"--timeout", "SECONDS", "how long to wait for a peer and for the transfers (default 60)"},
      {"--help", "", "print this command's usage (also -h)"},
  };
  return options;
}

// The row order is the order in which usage_text prints the commands. Help has to stay last
// because info_for falls back to the last row. Command::Version has no row, as --version is
// handled before any lookup.
const std::vector<CommandInfo>& command_table() {
  static const std::vector<CommandInfo> commands{
      {Command::Serve,
       "serve",
       "",
       "stay connected and receive until interrupted",
       {{"--into", "DIR", "save received files in DIR (created if missing)"},
        {"--exit-after", "N", "end after N receives have finished"}}},
      {Command::Send,
       "send",
       "FILE...",
       "offer files to every connected peer (or one) and wait until they are delivered",
       {{"--to", "PEER", "only this peer: its id, name or HOST:PORT"}}},
      {Command::Text,
       "text",
       "TEXT",
       "send a text of at most 10,000 characters to the first connected peer (or one)",
       {{"--to", "PEER", "this peer: its id, name or HOST:PORT"}}},
      {Command::Peers,
       "peers",
       "",
       "discover for a while, then list the peers found",
       {{"--wait", "SECONDS", "how long to discover before listing (default 3)"}}},
      {Command::Trust,
       "trust",
       "NAME",
       "show a known device's verification code and, once it matches the one shown on that "
       "device, mark the device verified",
       {{"--yes", "", "the codes were compared already: do not ask"},
        {"--auto-accept", "", "also accept its files without asking"}}},
      {Command::Forget,
       "forget",
       "NAME",
       "forget a device's key and marks (also a changed key that is being refused)",
       {}},
      {Command::Doctor,
       "doctor",
       "",
       "report what discovery sees on this machine: interfaces, the mDNS port, devices heard",
       {}},
      {Command::Help, "help", "[COMMAND]", "print the usage of every command, or of one", {}},
  };
  return commands;
}

// The match is exact and case-sensitive. The pointer refers to the static table, so callers may
// keep it; null means the name is unknown.
const CommandInfo* find_command(std::string_view name) {
  for (const auto& info : command_table()) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

// A command without a row, such as Version, gets the last row, so the reference is always bound to
// something.
const CommandInfo& info_for(Command command) {
  for (const auto& info : command_table()) {
    if (info.command == command) return info;
  }
  return command_table().back();
}

std::string option_lines(const std::vector<OptionInfo>& options) {
  std::string text;
  for (const auto& option : options) {
    std::string left = "  " + std::string(option.name);
    if (!option.value.empty()) left += " " + std::string(option.value);
    // Help texts start at column 24, with at least one space before them. "  --port N" has 10
    // characters and is padded to 24; "  --accept all|none|trusted" has 27 and grows to 28, which
    // pushes its help text to the right instead of cutting the option.
    left.resize(std::max<std::size_t>(left.size() + 1, 24), ' ');
    text += left + std::string(option.help) + "\n";
  }
  return text;
}

std::string usage_line(const CommandInfo& info) {
  std::string line = "brackenfly-cli " + std::string(info.name);
  if (!info.arguments.empty()) line += " " + std::string(info.arguments);
  if (info.command != Command::Help) line += " [OPTION...]";
  return line;
}

// The whole text must be a number: from_chars stops at the first character it can't use, so "80x"
// is refused by the comparison of `end`. Leading spaces, a plus sign and, for unsigned types, a
// minus sign are refused too, and a value too large for the type comes back as an error. For
// double, "inf" and "nan" do parse, so callers must test for them.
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
    // The last field takes all that remains instead of stopping at a dot. In "1.2.3.4.5" it is
    // therefore "4.5", which parse_number refuses, so extra parts can't slip through.
    std::string_view field = i < 3 ? text.substr(0, dot) : text;
    // The missing dot has to be caught here: npos + 1 wraps to 0, and remove_prefix below would
    // then not advance. The size limit refuses "0001", while "010" passes and is read as decimal
    // 10.
    if ((i < 3 && dot == std::string_view::npos) || field.empty() || field.size() > 3) return {};
    auto value = parse_number<unsigned>(field);
    if (!value || *value > 255) return {};
    address[i] = static_cast<std::uint8_t>(*value);
    if (i < 3) text.remove_prefix(dot + 1);
  }
  return address;
}

// An option of another command is unknown here: "--into" passes for serve but not for send.
bool takes_option(const CommandInfo& info, std::string_view name) {
  auto named = [&](const OptionInfo& o) { return o.name == name; };
  return std::any_of(info.options.begin(), info.options.end(), named) ||
         std::any_of(shared_options().begin(), shared_options().end(), named);
}

// Returns the reason for a refusal, or nothing if the text may be sent; the first failing check
// supplies the message. The usage texts spell the limit out as 10,000, so a change of
// MAX_TEXT_CHARS must be carried over to them.
std::optional<std::string> unsendable_text(std::string_view text) {
  if (!is_valid_utf8(text)) return std::string("the text is not valid UTF-8");
  if (is_blank(text)) return std::string("the text is blank");
  if (scalar_count(text) > MAX_TEXT_CHARS) {
    return "the text is longer than " + std::to_string(MAX_TEXT_CHARS) + " characters";
  }
  return std::nullopt;
}

// Moves the words that were not options into the field the command reads. Commands that take none
// share the test after the switch, which names the first surplus word.
Result<void, std::string> check_positional(Options& options,
                                           const std::vector<std::string_view>& positional) {
  switch (options.command) {
    case Command::Send:
      if (positional.empty()) return fail(std::string("send needs at least one file"));
      // Paths are only converted here; whether each file exists and can be read is tested by the
      // command itself.
      for (auto file : positional) options.files.push_back(path_from_utf8(file));
      return {};
    case Command::Text:
      if (positional.size() != 1) return fail(std::string("text needs exactly one TEXT"));
      if (auto why = unsendable_text(positional[0])) return fail(*why);
      options.text = std::string(positional[0]);
      return {};
    case Command::Trust:
    case Command::Forget:
      if (positional.size() != 1) return fail(std::string("needs exactly one device NAME"));
      options.device = std::string(positional[0]);
      return {};
    case Command::Serve:
    case Command::Peers:
    case Command::Doctor:
    case Command::Help:
    case Command::Version:
      break;
  }
  if (!positional.empty()) return fail("unexpected argument: " + std::string(positional[0]));
  return {};
}

}  // namespace

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  // An IPv4 host holds no colon, so splitting at the last one leaves any earlier colon in the host
  // part, where parse_ipv4 refuses it.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return {};
  auto address = parse_ipv4(text.substr(0, colon));
  auto port = parse_number<unsigned>(text.substr(colon + 1));
  // Port 0 is refused because it can't be connected to, whereas --port accepts it as a request for
  // a free port. The range is tested before the value is narrowed to 16 bits.
  if (!address || !port || *port == 0 || *port > 65535) return {};
  return Endpoint{*address, static_cast<std::uint16_t>(*port), std::string(text)};
}

std::string version_text() {
  return std::string("brackenfly-cli ") + BF_VERSION + "\n";
}

std::string usage_text() {
  std::string text = "usage:";
  for (const auto& info : command_table()) {
    // Only the first row continues the "usage:" line; the seven spaces put the others under it.
    text += (text == "usage:" ? " " : "       ") + usage_line(info) + "\n";
  }
  text += "       brackenfly-cli --version\n\ncommands:\n";
  for (const auto& info : command_table()) {
    std::string left = "  " + std::string(info.name);
    // resize cuts as well as pads: with two leading spaces, a command name may have at most seven
    // letters if a space is to remain before the summary.
    left.resize(10, ' ');
    text += left + std::string(info.summary) + "\n";
  }
  text += "\noptions for every command:\n" + option_lines(shared_options());
  // These lines repeat the meaning of the ExitStatus values and must change together with them.
  text +=
      "\nexit status:\n"
      "  0  everything was done\n"
      "  1  a transfer failed or was rejected (or the tool could not listen on its port)\n"
      "  2  bad usage, or something that can never be sent: a blank text, a text over\n"
      "     10,000 characters, a missing or unreadable file\n"
      "  3  no peer connected within the timeout (a refused or unreachable --connect too)\n"
      "  4  a peer was connected but the transfers did not end within the timeout\n"
      "\n'brackenfly-cli help COMMAND' shows one command's options; see also brackenfly-cli(1).\n";
  return text;
}

std::string command_usage(Command command) {
  const CommandInfo& info = info_for(command);
  std::string text = "usage: " + usage_line(info) + "\n\n" + std::string(info.summary) + "\n";
  // help accepts none of the shared options, so its usage ends before they are listed.
  if (command == Command::Help) return text;
  if (!info.options.empty()) text += "\noptions:\n" + option_lines(info.options);
  text += "\noptions for every command:\n" + option_lines(shared_options());
  return text;
}

// args[0] is the command, not the program name. The first error ends parsing. A repeated option
// overwrites its earlier value, except --connect, which adds another address. Values are copied
// into strings and paths, so the result doesn't depend on the views in args.
Result<Options, std::string> parse_options(const std::vector<std::string_view>& args) {
  Options options;
  if (args.empty()) return fail(std::string("no command given"));
  std::string_view command = args[0];
  if (command == "--version") {
    options.command = Command::Version;
    return options;
  }
  if (command == "--help" || command == "-h") {
    options.command = Command::Help;
    return options;
  }
  const CommandInfo* info = find_command(command);
  if (info == nullptr) return fail("unknown command: " + std::string(command));
  options.command = info->command;
  if (info->command == Command::Help) {
    // help takes one word at most: "help send extra" is refused and names "extra".
    if (args.size() > 2) return fail("unexpected argument: " + std::string(args[2]));
    if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) {
      options.help_for = Command::Help;
    } else if (args.size() == 2) {
      const CommandInfo* about = find_command(args[1]);
      if (about == nullptr) return fail("unknown command: " + std::string(args[1]));
      options.help_for = about->command;
    }
    return options;
  }
  // Asking for help never fails, whatever else the line holds.
  for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      options.command = Command::Help;
      options.help_for = info->command;
      return options;
    }
  }

  std::vector<std::string_view> positional;
  bool options_ended = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Only a leading "--" marks an option. A single dash, or a word such as "-x", counts as
    // positional, as does everything after "--".
    if (options_ended || arg.size() < 2 || arg.substr(0, 2) != "--") {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    // Past this point the name is known to fit the command, so the branches below test the name
    // alone.
    if (!takes_option(*info, arg)) {
      return fail("unknown option for " + std::string(command) + ": " + std::string(arg));
    }
    // Takes the next word as it stands, even one that begins with "--", and advances `i` so that
    // the loop doesn't read it again. Empty when the option is the last word.
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return {};
      return args[++i];
    };
    if (arg == "--no-discovery") {
      options.discovery = false;
    } else if (arg == "--no-encryption") {
      options.encryption = false;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--connect") {
      auto text = value();
      if (!text) return fail(std::string("--connect needs HOST:PORT"));
      auto endpoint = parse_endpoint(*text);
      if (!endpoint) return fail("not an IPv4 HOST:PORT: " + std::string(*text));
      options.connect.push_back(*endpoint);
    } else if (arg == "--timeout") {
      auto text = value();
      auto seconds = text ? parse_number<double>(*text) : std::nullopt;
      // NaN would pass the comparison with zero, and infinity can't be turned into a clock
      // duration, so both are refused by isfinite.
      if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) {
        return fail(std::string("--timeout needs a positive number of seconds"));
      }
      options.timeout_seconds = *seconds;
    } else if (arg == "--port") {
      auto text = value();
      auto port = text ? parse_number<unsigned>(*text) : std::nullopt;
      if (!port || *port > 65535) return fail(std::string("--port needs a port 0..65535"));
      options.port = static_cast<std::uint16_t>(*port);
    } else if (arg == "--home" || arg == "--into") {
      auto text = value();
      if (!text || text->empty()) return fail(std::string(arg) + " needs a folder");
      std::error_code error;
      // Made absolute against the current working directory. The folder need not exist yet.
      auto folder = std::filesystem::absolute(path_from_utf8(*text), error);
      if (error) return fail("not a usable folder: " + std::string(*text));
      (arg == "--home" ? options.home : options.into) = folder;
    } else if (arg == "--to") {
      auto text = value();
      if (!text || text->empty()) return fail(std::string("--to needs a peer"));
      options.to = std::string(*text);
    } else if (arg == "--accept") {
      auto text = value();
      // A missing value equals none of the three words and so ends in the error below. Leaving
      // offers waiting has no word of its own: it is the default without --accept.
      if (text == "all") {
        options.accept = AutoAnswer::All;
      } else if (text == "none") {
        options.accept = AutoAnswer::None;
      } else if (text == "trusted") {
        options.accept = AutoAnswer::Trusted;
      } else {
        return fail(std::string("--accept needs all, none or trusted"));
      }
    } else if (arg == "--yes") {
      options.yes = true;
    } else if (arg == "--auto-accept") {
      options.auto_accept = true;
    } else if (arg == "--wait") {
      auto text = value();
      auto seconds = text ? parse_number<double>(*text) : std::nullopt;
      // Unlike --timeout, zero is allowed and means listing without a discovery period.
      if (!seconds || !std::isfinite(*seconds) || *seconds < 0) {
        return fail(std::string("--wait needs a number of seconds"));
      }
      options.wait_seconds = *seconds;
    } else if (arg == "--exit-after") {
      auto text = value();
      auto count = text ? parse_number<unsigned>(*text) : std::nullopt;
      if (!count || *count == 0) return fail(std::string("--exit-after needs a positive count"));
      options.exit_after = *count;
    }
  }
  // Tested after the loop, so the order of the two options doesn't matter.
  if (options.json && options.quiet)
    return fail(std::string("--json and --quiet exclude each other"));
  // Comes last so that option errors win: "send --bogus" reports the unknown option, not the
  // missing file.
  if (auto checked = check_positional(options, positional); !checked) return fail(checked.error());
  return options;
}

}  // namespace bf::cli
