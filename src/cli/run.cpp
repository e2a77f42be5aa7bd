#include "cli/run.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

#include "cli/doctor.h"
#include "cli/options.h"
#include "cli/reporter.h"
#include "manager/connect.h"
#include "manager/engine.h"
#include "manager/peer_list.h"
#include "manager/startup.h"
#include "platform/environment.h"
#include "platform/folder_lock.h"

namespace bf::cli {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto POLL = std::chrono::milliseconds(50);

std::atomic<bool> interrupted{false};

extern "C" void on_signal(int) {
  interrupted.store(true);
}

class Failure {
 public:
  explicit Failure(std::ostream& err) : err_(err) {}
  int operator()(const std::string& message, int code = 1) const {
    err_ << "brackenfly-cli: " << message << '\n' << std::flush;
    return code;
  }

 private:
  std::ostream& err_;
};

// One run of the engine for one command; stops it and lets its threads end on the way out.
class Session {
 public:
  explicit Session(const Options& options)
      : handle_(start_engine(create_engine_state(StartupOptions{options.discovery}))),
        deadline_(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(options.timeout_seconds))) {}
  ~Session() { close(); }

  void close() {
    if (!handle_) return;
    std::weak_ptr<EngineState> engine = handle_->shared_state();
    handle_->shutdown();
    handle_.reset();
    // Reader, sender and accept threads end once their connections are closed.
    auto until = Clock::now() + std::chrono::seconds(3);
    while (!engine.expired() && Clock::now() < until) std::this_thread::sleep_for(POLL / 5);
  }

  EngineHandle& handle() { return *handle_; }
  EngineState& state() { return handle_->state(); }
  bool expired() const { return Clock::now() >= deadline_; }

 private:
  std::unique_ptr<EngineHandle> handle_;
  Clock::time_point deadline_;
};

Result<void, std::string> connect_all(Session& session, const Options& options) {
  for (const auto& endpoint : options.connect) {
    ConnectRequest request{endpoint.text,
                           endpoint.text,
                           session.handle().shared_state(),
                           session.state().generation.load(),
                           endpoint.port,
                           endpoint.address};
    auto connected = connect_to_peer(request);
    if (!connected) {
      return fail("cannot connect to " + endpoint.text + ": " + connected.error().text);
    }
  }
  return {};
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
    reporter.report(copy_snapshot(session.state()));
    auto greeted = greeted_connections(session.state());
    if (options.to) {
      std::erase_if(greeted, [&](const auto& c) { return !names(c, *options.to); });
    }
    if (!greeted.empty()) return greeted;
    if (session.expired() || interrupted.load()) return std::nullopt;
    std::this_thread::sleep_for(POLL);
  }
}

bool is_final(const TransferRecord& record) {
  return record.state == state_word::COMPLETED || record.state == state_word::FAILED;
}

int run_send(const Options& options, Reporter& reporter, const Failure& failure) {
  std::vector<std::filesystem::path> paths;
  for (const auto& file : options.files) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) {
      return failure("not a readable file: " + file.string());
    }
    paths.push_back(std::filesystem::absolute(file, error));
  }
  Session session(options);
  if (auto connected = connect_all(session, options); !connected) return failure(connected.error());
  auto peers = wait_for_peer(session, options, reporter);
  if (!peers) return failure("no connected peer" + (options.to ? " named " + *options.to : ""));

  for (const auto& path : paths) {
    std::error_code error;
    reporter.note_size(path.filename().string(), std::filesystem::file_size(path, error));
  }
  std::set<std::string> before;
  for (const auto& record : copy_snapshot(session.state()).transfers) before.insert(record.id);
  std::optional<std::string> target;
  std::size_t expected = paths.size() * peers->size();
  if (options.to) {
    target = peers->front().peer_id;
    expected = paths.size();
  }
  session.handle().commands().send_command(SendFiles{target, paths});

  for (;;) {
    EngineSnapshot snapshot = copy_snapshot(session.state());
    reporter.report(snapshot);
    std::size_t count = 0;
    std::size_t finished = 0;
    std::size_t completed = 0;
    for (const auto& record : snapshot.transfers) {
      if (before.count(record.id) || record.direction != direction_word::SENDING) continue;
      ++count;
      finished += is_final(record);
      completed += record.state == state_word::COMPLETED;
    }
    if (count >= expected && finished == count) {
      reporter.finish();
      return completed == count ? 0 : failure("not every file was delivered");
    }
    if (count == 0 && snapshot.status_text == std::optional<std::string>("当前没有已连接的设备")) {
      return failure("no connected peer");
    }
    if (session.expired() || interrupted.load()) {
      reporter.finish();
      return failure("timed out before every file was delivered");
    }
    std::this_thread::sleep_for(POLL);
  }
}

int run_text(const Options& options, Reporter& reporter, const Failure& failure) {
  Session session(options);
  if (auto connected = connect_all(session, options); !connected) return failure(connected.error());
  auto peers = wait_for_peer(session, options, reporter);
  if (!peers) return failure("no connected peer" + (options.to ? " named " + *options.to : ""));
  session.handle().commands().send_command(SendText{options.text, peers->front().peer_id});
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(options.timeout_seconds));
  if (!session.handle().finish_commands(left)) return failure("timed out sending the text");
  auto status = copy_snapshot(session.state()).status_text;
  if (status) return failure(*status);
  return 0;
}

int run_serve(const Options& options, Reporter& reporter, const Failure& failure) {
  Session session(options);
  std::uint16_t port = session.state().listen_port.load();
  if (port == 0) return failure("cannot listen for peers");
  reporter.listening(port);
  if (auto connected = connect_all(session, options); !connected) return failure(connected.error());

  std::set<std::string> answered;
  std::set<std::string> before;
  for (const auto& record : copy_snapshot(session.state()).transfers) before.insert(record.id);
  while (!interrupted.load()) {
    EngineSnapshot snapshot = copy_snapshot(session.state());
    reporter.report(snapshot);
    if (options.accept != AutoAnswer::Wait) {
      for (const auto& offer : snapshot.offers) {
        if (!answered.insert(offer.offer_key).second) continue;
        if (options.accept == AutoAnswer::All) {
          session.handle().commands().send_command(AcceptOffer{offer.offer_key});
        } else {
          session.handle().commands().send_command(RejectOffer{offer.offer_key});
        }
      }
    }
    if (options.exit_after) {
      unsigned finished = 0;
      unsigned completed = 0;
      for (const auto& record : snapshot.transfers) {
        if (before.count(record.id) || record.direction != direction_word::RECEIVING) continue;
        finished += is_final(record);
        completed += record.state == state_word::COMPLETED;
      }
      if (finished >= *options.exit_after) {
        reporter.finish();
        return completed == finished ? 0 : 1;
      }
    }
    std::this_thread::sleep_for(POLL);
  }
  reporter.finish();
  return 0;
}

// Discovers (and connects) for --wait seconds, then lists the peers found, one per line.
int run_peers(const Options& options, Reporter& reporter, const Failure& failure) {
  Session session(options);
  if (auto connected = connect_all(session, options); !connected) return failure(connected.error());
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(options.wait_seconds));
  while (Clock::now() < until && !interrupted.load()) std::this_thread::sleep_for(POLL);
  reporter.report(copy_snapshot(session.state()));
  reporter.finish();
  return 0;
}

}  // namespace

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            bool terminal) {
  Failure failure(err);
  std::vector<std::string_view> views(args.begin(), args.end());
  auto options = parse_options(views);
  if (!options) return failure(options.error() + " (see brackenfly-cli --help)", 2);
  if (options->command == Command::Help) {
    out << usage_text();
    return 0;
  }
  // Only looks: it runs beside a program that holds the folder.
  if (options->command == Command::Doctor) return run_doctor(out, std::chrono::seconds(5));
  // Held until the command ends: two programs on one folder would announce the same name
  // and rewrite each other's identity file.
  const AppPaths paths = app_paths(home_folder());
  std::error_code ignored;
  std::filesystem::create_directories(paths.config_dir, ignored);
  auto folder_lock = lock_folder(paths.config_dir);
  if (!folder_lock && folder_lock.error() == FolderLockError::Held) {
    return failure("another Brackenfly program uses the configuration folder " +
                   paths.config_dir.string() + "; use --home DIR to run with another folder");
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  Reporter reporter(out, options->json, terminal);
  switch (options->command) {
    case Command::Serve:
      return run_serve(*options, reporter, failure);
    case Command::Send:
      return run_send(*options, reporter, failure);
    case Command::Text:
      return run_text(*options, reporter, failure);
    case Command::Peers:
      return run_peers(*options, reporter, failure);
    case Command::Doctor:
    case Command::Help:
      break;
  }
  return 0;
}

}  // namespace bf::cli
