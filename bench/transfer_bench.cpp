// One 64 MiB file from one engine to another over loopback, end to end: offer, acceptance,
// streaming with a record update per chunk, and the receiver's write and fsync.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "manager/engine/command_loop.h"
#include "manager/engine/networking.h"
#include "manager/peers/connect.h"
#include "manager/state/engine_state.h"
#include "manager/state/startup.h"

namespace {

using namespace std::chrono_literals;

// Runs two engines in one process, connects them over loopback and times a file's whole path from
// SendFiles to the receiver's COMPLETED record. The benchmark thread issues commands and learns
// the outcome by polling snapshots. Each round must begin with empty transfer lists, so the
// records and the received file are removed with the clock paused.
constexpr std::size_t FILE_SIZE = 64 * 1024 * 1024;

// Checks done() before the deadline, so a condition that already holds returns at once. The 1 ms
// sleep bounds the precision of the timed waits.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds timeout = 60s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::shared_ptr<bf::EngineState> make_engine(const std::filesystem::path& home,
                                             const std::string& device) {
  auto engine = std::make_shared<bf::EngineState>();
  engine->device_name = device;
  engine->startup_peer_id = device + "-0000";
  engine->current_peer_id_value = engine->startup_peer_id;
  auto paths = bf::app_paths(home);
  engine->config_dir = paths.config_dir;
  engine->received_dir = paths.received_dir;
  // With discovery off, the link has to come from the explicit connect_to_peer call.
  engine->discovery_enabled = false;
  std::filesystem::create_directories(engine->config_dir);
  std::filesystem::create_directories(engine->received_dir);
  return engine;
}

void BM_Transfer64MiB(benchmark::State& state) {
  auto root = std::filesystem::temp_directory_path() /
              ("bf-transfer-bench-" + std::to_string(std::random_device{}()));
  auto sender = make_engine(root / "a", "Sender");
  auto receiver = make_engine(root / "b", "Receiver");
  bf::start_networking(sender);
  bf::start_networking(receiver);
  // Built after both engines have started, since it copies the receiver's listening port and the
  // sender's generation at this moment. The ID matches the one make_engine forms: "Receiver" plus
  // "-0000".
  bf::ConnectRequest request{
      "Receiver-0000", "Receiver", sender, sender->generation.load(), receiver->listen_port.load(),
      {127, 0, 0, 1}};
  if (!bf::connect_to_peer(request).ok() ||
      !wait_until([&] { return bf::copy_snapshot(*sender).any_connected; })) {
    state.SkipWithError("engines did not connect");
    return;
  }

  auto file = root / "payload.bin";
  {
    std::vector<char> bytes(FILE_SIZE);
    // A fixed seed gives the same file content on every run.
    std::mt19937 random(1);
    for (auto& b : bytes) b = static_cast<char>(random());
    std::ofstream(file, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  for (auto _ : state) {
    bf::execute_command(*sender, bf::SendFiles{std::nullopt, {file}});
    if (!wait_until([&] { return !bf::copy_snapshot(*receiver).offers.empty(); })) {
      state.SkipWithError("no offer arrived");
      // Leaves the loop instead of returning, so the teardown below still runs.
      break;
    }
    bf::execute_command(*receiver,
                        bf::AcceptOffer{bf::copy_snapshot(*receiver).offers[0].offer_key});
    bool done = wait_until([&] {
      auto transfers = bf::copy_snapshot(*receiver).transfers;
      // Looks at the first record only, which works because earlier rounds deleted theirs; a
      // leftover COMPLETED record would end the wait at once.
      return !transfers.empty() && transfers[0].state == bf::state_word::COMPLETED;
    });
    if (!done) {
      state.SkipWithError("transfer did not complete");
      break;
    }
    state.PauseTiming();
    for (auto* engine : {sender.get(), receiver.get()}) {
      for (const auto& record : bf::copy_snapshot(*engine).transfers) {
        bf::execute_command(*engine, bf::DeleteTransfer{record.id});
      }
    }
    // Drops the 64 MiB copy so copies don't pile up, then recreates the folder for the next round.
    std::filesystem::remove_all(receiver->received_dir);
    std::filesystem::create_directories(receiver->received_dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_SIZE));

  bf::stop_networking(*sender);
  bf::stop_networking(*receiver);
  // The weak pointers show when the last other owner has let go of each engine. The folders are
  // removed after that, or after 5 s at the latest.
  std::weak_ptr<bf::EngineState> a = sender;
  std::weak_ptr<bf::EngineState> b = receiver;
  sender.reset();
  receiver.reset();
  wait_until([&] { return a.expired() && b.expired(); }, 5s);
  std::filesystem::remove_all(root);
}
// Wall time is what counts, as this thread mostly sleeps in wait_until while the transfer
// proceeds.
BENCHMARK(BM_Transfer64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
