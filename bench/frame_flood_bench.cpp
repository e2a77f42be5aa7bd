// What 64 connections that each send one 8 MiB control frame make the receiving engine hold:
// peak RSS while the frames arrive (all valid JSON; or all unfinished, the last byte never
// sent) and RSS once the connections have closed. The baseline is the idle engine's RSS in the
// same process just before the flood. Linux only (RSS from /proc/self/status).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "manager/engine/networking.h"
#include "manager/state/engine_state.h"
#include "manager/state/startup.h"
#include "platform/socket.h"
#include "protocol/control_message.h"
#include "protocol/frame.h"

namespace {

using namespace std::chrono_literals;

constexpr int CONNECTIONS = 64;
constexpr double PEAK_TARGET_MB = 150;
constexpr double CLOSED_TARGET_MB = 60;

bool wait_until(const std::function<bool()>& done, std::chrono::seconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// One line of /proc/self/status in MB ("VmRSS", "VmHWM").
double status_mb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return -1;
}

// Starts the peak (VmHWM) again from the current RSS.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

std::shared_ptr<bf::EngineState> make_engine(const std::filesystem::path& home) {
  auto engine = std::make_shared<bf::EngineState>();
  engine->device_name = "Receiver";
  engine->startup_peer_id = "Receiver-0000";
  engine->current_peer_id_value = engine->startup_peer_id;
  auto paths = bf::app_paths(home);
  engine->config_dir = paths.config_dir;
  engine->received_dir = paths.received_dir;
  engine->discovery_enabled = false;
  std::filesystem::create_directories(engine->config_dir);
  std::filesystem::create_directories(engine->received_dir);
  return engine;
}

std::size_t connection_count(bf::EngineState& engine) {
  std::shared_lock lock(engine.connections_mutex);
  return engine.connections.size();
}

std::size_t texts_received(bf::EngineState& engine) {
  std::scoped_lock lock(engine.received_texts_mutex);
  return engine.received_texts.size();
}

// A textMessage of exactly 8 MiB of payload: valid JSON, ignored by the receiver for its length.
bf::Bytes large_valid_frame() {
  const std::string head = R"({"messageId":"big","text":")";
  const std::string tail = R"(","type":"textMessage"})";
  std::string json =
      head + std::string(bf::MAX_FRAME_PAYLOAD - 1 - head.size() - tail.size(), 'x') + tail;
  bf::Bytes payload(1 + json.size(), 1);
  std::copy(json.begin(), json.end(), payload.begin() + 1);
  return bf::encode_frame(payload).value();
}

bf::Bytes frame_of(const nlohmann::json& message) {
  return bf::encode_control_frame(message).value();
}

// 64 peers, each on its own thread: hello, then `frame` (`unfinished`: all but its last byte),
// then (for complete frames) a short text whose arrival says the big frame was handled.
void flood(benchmark::State& state, bool unfinished) {
  auto root = std::filesystem::temp_directory_path() /
              ("bf-frame-flood-bench-" + std::to_string(std::random_device{}()));
  auto engine = make_engine(root);
  bf::start_networking(engine);
  const std::uint16_t port = engine->listen_port.load();
  const bf::Bytes big = large_valid_frame();
  const std::size_t big_bytes = unfinished ? big.size() - 1 : big.size();

  for (auto _ : state) {
    std::this_thread::sleep_for(500ms);
    const double idle_mb = status_mb("VmRSS");
    reset_peak();
    std::vector<bf::Socket> sockets(CONNECTIONS);
    for (auto& socket : sockets) {
      auto connected = bf::connect_tcp({127, 0, 0, 1}, port, 5s);
      if (!connected) {
        state.SkipWithError("connect failed");
        return;
      }
      socket = std::move(*connected);
    }
    std::atomic<int> written{0};
    std::vector<std::thread> peers;
    for (int i = 0; i < CONNECTIONS; ++i) {
      peers.emplace_back([&, i] {
        const auto& socket = sockets[i];
        auto hello = frame_of(bf::build_hello("Flood-" + std::to_string(i), "Flood"));
        auto marker = frame_of(bf::build_text_message("done-" + std::to_string(i), "done"));
        if (bf::write_all(socket, hello.data(), hello.size()) &&
            bf::write_all(socket, big.data(), big_bytes) &&
            (unfinished || bf::write_all(socket, marker.data(), marker.size()))) {
          ++written;
        }
      });
    }
    // Complete frames: until every marker text arrived. Unfinished ones: until every peer wrote
    // all it had, or 10 s (a receiver that does not take the bytes leaves them in the kernel).
    const bool settled =
        unfinished ? wait_until([&] { return written.load() == CONNECTIONS; }, 10s)
                   : wait_until([&] { return texts_received(*engine) == CONNECTIONS; }, 180s);
    const double peak_mb = status_mb("VmHWM");
    for (auto& socket : sockets) bf::shutdown_both(socket);
    for (auto& peer : peers) peer.join();
    sockets.clear();
    wait_until([&] { return connection_count(*engine) == 0; }, 30s);
    std::this_thread::sleep_for(1s);
    const double closed_mb = status_mb("VmRSS");

    state.counters["idle_MB"] = idle_mb;
    state.counters["peak_MB"] = peak_mb;
    state.counters["closed_MB"] = closed_mb;
    state.counters["all_handled"] = settled ? 1 : 0;
    std::printf(
        "%s: idle %.0f MB, peak %.0f MB (target < %.0f), closed %.0f MB (target < %.0f)%s\n",
        unfinished ? "64 unfinished 8 MiB frames" : "64 valid 8 MiB frames", idle_mb, peak_mb,
        PEAK_TARGET_MB, closed_mb, CLOSED_TARGET_MB, settled ? "" : " [flood did not settle]");
  }
  bf::stop_networking(*engine);
  std::weak_ptr<bf::EngineState> weak = engine;
  engine.reset();
  wait_until([&] { return weak.expired(); }, 10s);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

void BM_FloodOfValidFrames(benchmark::State& state) {
  flood(state, false);
}
BENCHMARK(BM_FloodOfValidFrames)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_FloodOfUnfinishedFrames(benchmark::State& state) {
  flood(state, true);
}
BENCHMARK(BM_FloodOfUnfinishedFrames)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
