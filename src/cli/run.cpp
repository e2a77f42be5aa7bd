#include "cli/run.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <system_error>
#include <thread>

#include "cli/doctor.h"
#include "cli/options.h"
#include "cli/reporter.h"
#include "cli/trust.h"
#include "manager/engine/engine.h"
#include "manager/peers/connect.h"
#include "manager/peers/peer_list.h"
#include "manager/state/startup.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/folder_lock.h"
#include "platform/utf8_path.h"

namespace bf::cli {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto POLL = std::chrono::milliseconds(50);

std::atomic<bool> interrupted{false};
// Set when a command ended while an engine thread still held its engine.
std::atomic<bool> threads_outlived{false};
// How long a command waits for its engine threads once networking has stopped.
constexpr auto THREADS_GRACE = std::chrono::seconds(2);

extern "C" void on_signal(int) {
  interrupted.store(true);
}

class Failure {
 public:
  explicit Failure(std::ostream& err) : err_(err) {}
  int operator()(const std::string& message, int code = EXIT_FAILED) const {
    err_ << "brackenfly-cli: " << message << '\n' << std::flush;
    return code;
  }

 private:
  std::ostream& err_;
};

bool is_final(const TransferRecord& record) {
  return record.state == state_word::COMPLETED || record.state == state_word::FAILED;
}

// One run of the engine for one command; stops it and lets its threads end on the way out.
class Session {
 public:
  explicit Session(const Options& options)
      : accept_(options.accept),
        deadline_(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(options.timeout_seconds))) {
    // The folder --into names is the one whose leftovers start-up cleans.
    auto engine = create_engine_state(StartupOptions{options.discovery, options.port, options.home,
                                                     options.into, options.encryption});
    handle_ = start_engine(std::move(engine));
    for (const auto& record : copy_snapshot(state()).transfers) before_.insert(record.id);
  }
  ~Session() { close(); }

  void close() {
    if (!handle_) return;
    std::weak_ptr<EngineState> engine = handle_->shared_state();
    handle_->shutdown();
    handle_.reset();
    // Reader, sender and accept threads end once their connections are closed.
    auto until = Clock::now() + THREADS_GRACE;
    while (!engine.expired() && Clock::now() < until) std::this_thread::sleep_for(POLL / 5);
    if (!engine.expired()) threads_outlived.store(true);
  }

  EngineHandle& handle() { return *handle_; }
  EngineState& state() { return handle_->state(); }
  bool expired() const { return Clock::now() >= deadline_; }
  bool stopped() const { return expired() || interrupted.load(); }
  // Records made by this run (the history loaded at start is not this run's work).
  bool is_new(const TransferRecord& record) const { return before_.count(record.id) == 0; }

  // Reports what changed and answers new offers as --accept says; the snapshot it saw.
  EngineSnapshot tick(Reporter& reporter) {
    // Read before the copy: news that comes while copying wakes the next wait at once.
    seen_news_ = news_count(state());
    EngineSnapshot snapshot = copy_snapshot(state());
    reporter.report(snapshot);
    answer_offers(snapshot);
    return snapshot;
  }
  // Until the engine has news since the last tick, for at most POLL (the timeout and an
  // interruption are looked at that often).
  void wait_for_news() const { bf::wait_for_news(handle_->state(), seen_news_, POLL); }

  // Each offer once.
  void answer_offers(const EngineSnapshot& snapshot) {
    if (accept_ == AutoAnswer::Wait) return;
    for (const auto& offer : snapshot.offers) {
      if (!answered_.insert(offer.offer_key).second) continue;
      if (accept_ == AutoAnswer::All) {
        handle().commands().send_command(AcceptOffer{offer.offer_key});
      } else {
        handle().commands().send_command(RejectOffer{offer.offer_key});
      }
    }
  }

  // Receives this run accepted that have not ended yet, answers still on their way included.
  bool receiving(const EngineSnapshot& snapshot) const {
    if (accept_ != AutoAnswer::All && accept_ != AutoAnswer::Trusted) return false;
    for (const auto& offer : snapshot.offers) {
      if (answered_.count(offer.offer_key)) return true;
    }
    for (const auto& record : snapshot.transfers) {
      if (record.direction == direction_word::RECEIVING && is_new(record) && !is_final(record)) {
        return true;
      }
    }
    return false;
  }
  bool receive_failed(const EngineSnapshot& snapshot) const {
    for (const auto& record : snapshot.transfers) {
      if (record.direction == direction_word::RECEIVING && is_new(record) &&
          record.state == state_word::FAILED) {
        return true;
      }
    }
    return false;
  }

 private:
  AutoAnswer accept_;
  std::unique_ptr<EngineHandle> handle_;
  Clock::time_point deadline_;
  std::set<std::string> before_;
  std::set<std::string> answered_;
  std::uint64_t seen_news_ = 0;
};

// Every command starts here: the listening port first, then the --connect addresses.
std::optional<int> begin(Session& session, const Options& options, Reporter& reporter,
                         const Failure& failure) {
  std::uint16_t port = session.state().listen_port.load();
  if (port == 0) {
    return failure(options.port != 0 ? "cannot listen on port " + std::to_string(options.port)
                                     : std::string("cannot listen for peers"));
  }
  reporter.listening(port);
  for (const auto& endpoint : options.connect) {
    ConnectRequest request{endpoint.text,
                           endpoint.text,
                           session.handle().shared_state(),
                           session.state().generation.load(),
                           endpoint.port,
                           endpoint.address};
    auto connected = connect_to_peer(request);
    if (!connected) {
      return failure("cannot connect to " + endpoint.text + ": " + connected.error().text,
                     EXIT_NO_PEER);
    }
  }
  return std::nullopt;
}

bool names(const GreetedConnection& c, const std::string& target) {
  return target == c.connection_key || target == c.peer_id || target == c.peer_key ||
         target == c.display_name;
}

// Waits until a greeted connection matches --to (any, without it).
std::optional<std::vector<GreetedConnection>> wait_for_peer(Session& session,
                                                            const Options& options,
                                                            Reporter& reporter) {
  for (;;) {
    session.tick(reporter);
    auto greeted = greeted_connections(session.state());
    if (options.to) {
      std::erase_if(greeted, [&](const auto& c) { return !names(c, *options.to); });
    }
    if (!greeted.empty()) return greeted;
    if (session.stopped()) return std::nullopt;
    session.wait_for_news();
  }
}

std::string no_peer_text(const Options& options) {
  return "no connected peer" + (options.to ? " named " + *options.to : std::string()) +
         " within the timeout";
}

// With --accept all, the receives that started while this command ran end before it does.
int finish_receives(Session& session, Reporter& reporter, const Failure& failure) {
  for (;;) {
    EngineSnapshot snapshot = session.tick(reporter);
    if (!session.receiving(snapshot)) {
      reporter.finish();
      if (session.receive_failed(snapshot)) return failure("not every file was received");
      return EXIT_DONE;
    }
    if (session.stopped()) {
      reporter.finish();
      return failure("timed out before every file was received", EXIT_UNFINISHED);
    }
    session.wait_for_news();
  }
}

// A file that can never be delivered is refused before any peer is asked.
std::optional<std::string> unsendable_file(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error) || !std::ifstream(file, std::ios::binary)) {
    return "not a readable file: " + path_to_utf8(file);
  }
  return std::nullopt;
}

int run_send(const Options& options, Reporter& reporter, const Failure& failure) {
  std::vector<std::filesystem::path> paths;
  for (const auto& file : options.files) {
    if (auto why = unsendable_file(file)) return failure(*why, EXIT_USAGE);
    std::error_code error;
    paths.push_back(std::filesystem::absolute(file, error));
  }
  Session session(options);
  if (auto ended = begin(session, options, reporter, failure)) return *ended;
  auto peers = wait_for_peer(session, options, reporter);
  if (!peers) return failure(no_peer_text(options), EXIT_NO_PEER);

  for (const auto& path : paths) {
    std::error_code error;
    reporter.note_size(path_to_utf8(path.filename()), std::filesystem::file_size(path, error));
  }
  // Ends are counted by the engine: with more files than the 50 records it keeps, the first
  // records are gone long before their transfers end.
  const TransferEnds& ends = session.state().sends_ended;
  const std::uint64_t failed_before = ends.failed.load();
  const std::uint64_t ended_before = ends.total();
  std::optional<std::string> target;
  std::size_t expected = paths.size() * peers->size();
  if (options.to) {
    target = peers->front().peer_id;
    expected = paths.size();
  }
  session.handle().commands().send_command(SendFiles{target, paths});

  for (;;) {
    EngineSnapshot snapshot = session.tick(reporter);
    // The total first: every failure among the ends it counts is then in `failed` too.
    const std::uint64_t ended = ends.total() - ended_before;
    const std::uint64_t failed = ends.failed.load() - failed_before;
    if (ended >= expected) {
      session.tick(reporter);  // the last records' final states
      int received = finish_receives(session, reporter, failure);
      if (failed != 0) return failure("not every file was delivered");
      return received;
    }
    if (ended == 0 && snapshot.status_text == std::optional<std::string>("当前没有已连接的设备")) {
      return failure(no_peer_text(options), EXIT_NO_PEER);
    }
    if (session.stopped()) {
      reporter.finish();
      return failure("timed out before every file was delivered", EXIT_UNFINISHED);
    }
    session.wait_for_news();
  }
}

int run_text(const Options& options, Reporter& reporter, const Failure& failure) {
  Session session(options);
  if (auto ended = begin(session, options, reporter, failure)) return *ended;
  auto peers = wait_for_peer(session, options, reporter);
  if (!peers) return failure(no_peer_text(options), EXIT_NO_PEER);
  session.handle().commands().send_command(SendText{options.text, peers->front().peer_id});
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(options.timeout_seconds));
  if (!session.handle().finish_commands(left)) {
    return failure("timed out sending the text", EXIT_UNFINISHED);
  }
  auto status = copy_snapshot(session.state()).status_text;
  if (status) return failure(*status);
  return finish_receives(session, reporter, failure);
}

int run_serve(const Options& options, Reporter& reporter, const Failure& failure) {
  if (options.into) {
    std::error_code error;
    std::filesystem::create_directories(*options.into, error);
    if (!std::filesystem::is_directory(*options.into, error)) {
      return failure("cannot make the folder " + path_to_utf8(*options.into));
    }
  }
  Session session(options);
  if (auto ended = begin(session, options, reporter, failure)) return *ended;

  const TransferEnds& ends = session.state().receives_ended;
  const std::uint64_t failed_before = ends.failed.load();
  const std::uint64_t ended_before = ends.total();
  while (!interrupted.load()) {
    session.tick(reporter);
    if (options.exit_after) {
      const std::uint64_t finished = ends.total() - ended_before;
      const std::uint64_t failed = ends.failed.load() - failed_before;
      if (finished >= *options.exit_after) {
        session.tick(reporter);  // the last records' final states
        reporter.finish();
        return failed == 0 ? EXIT_DONE : EXIT_FAILED;
      }
    }
    session.wait_for_news();
  }
  reporter.finish();
  return EXIT_DONE;
}

// Discovers (and connects) for --wait seconds, then lists the peers found, one per line.
int run_peers(const Options& options, Reporter& reporter, const Failure& failure) {
  Session session(options);
  if (auto ended = begin(session, options, reporter, failure)) return *ended;
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(options.wait_seconds));
  // Offers that arrive meanwhile are answered as --accept says; the list comes at the end.
  while (Clock::now() < until && !interrupted.load()) {
    session.answer_offers(copy_snapshot(session.state()));
    std::this_thread::sleep_for(POLL);
  }
  reporter.report(copy_snapshot(session.state()));
  reporter.finish();
  return EXIT_DONE;
}

OutputMode output_mode(const Options& options, bool terminal) {
  if (options.json) return OutputMode::Json;
  if (options.quiet) return OutputMode::Quiet;
  return terminal ? OutputMode::Terminal : OutputMode::Lines;
}

int run_command(const Options& options, Reporter& reporter, const Failure& failure) {
  switch (options.command) {
    case Command::Serve:
      return run_serve(options, reporter, failure);
    case Command::Send:
      return run_send(options, reporter, failure);
    case Command::Text:
      return run_text(options, reporter, failure);
    case Command::Peers:
      return run_peers(options, reporter, failure);
    case Command::Trust:
    case Command::Forget:
    case Command::Doctor:
    case Command::Help:
    case Command::Version:
      break;
  }
  return EXIT_DONE;
}

}  // namespace

bool engine_threads_outlived() {
  return threads_outlived.load();
}

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            bool terminal) {
  Failure failure(err);
  std::vector<std::string_view> views(args.begin(), args.end());
  auto options = parse_options(views);
  if (!options) {
    return failure(options.error() + " (see brackenfly-cli --help)", EXIT_USAGE);
  }
  if (options->command == Command::Version) {
    out << version_text();
    return EXIT_DONE;
  }
  if (options->command == Command::Help) {
    out << (options->help_for ? command_usage(*options->help_for) : usage_text());
    return EXIT_DONE;
  }
  // Only looks: it runs beside a program that holds the folder.
  if (options->command == Command::Doctor) {
    return run_doctor(out, options->home, std::chrono::seconds(5));
  }
  // Held until the command ends: two programs on one folder would announce the same name
  // and rewrite each other's identity file.
  const AppPaths paths = app_paths(options->home.value_or(home_folder()));
  std::error_code ignored;
  std::filesystem::create_directories(paths.config_dir, ignored);
  auto folder_lock = lock_folder(paths.config_dir);
  if (!folder_lock && folder_lock.error() == FolderLockError::Held) {
    return failure("another Brackenfly program uses the configuration folder " +
                       paths.config_dir.string() + "; use --home DIR to run with another folder",
                   EXIT_FAILED);
  }
  if (options->command == Command::Trust || options->command == Command::Forget) {
    auto fail = [&](const std::string& message, int code) { return failure(message, code); };
    if (options->command == Command::Forget) return run_forget(*options, out, fail);
    std::function<bool(const std::string&)> ask;
    if (standard_input_is_terminal()) {
      ask = [&](const std::string& question) {
        out << question << " [y/N] " << std::flush;
        std::string answer;
        std::getline(std::cin, answer);
        return answer == "y" || answer == "Y" || answer == "yes";
      };
    }
    return run_trust(*options, out, fail, ask);
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  Reporter reporter(out, output_mode(*options, terminal));
  int status = run_command(*options, reporter, failure);
  if (options->quiet) out << reporter.summary() << '\n' << std::flush;
  return status;
}

}  // namespace bf::cli
