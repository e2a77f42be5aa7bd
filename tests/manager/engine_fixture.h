#pragma once
// Engines on 127.0.0.1 with their folders in a temporary directory, and raw-socket peers that
// speak frames directly. Discovery is always off: nothing leaves the machine.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "manager/connections/connection.h"
#include "manager/engine/networking.h"
#include "manager/peers/connect.h"
#include "manager/state/device_identity.h"
#include "manager/state/engine_state.h"
#include "manager/state/known_devices.h"
#include "manager/state/startup.h"
#include "protocol/control_message.h"
#include "protocol/frame.h"

#include "platform/socket_wait.h"

namespace bf::test {

using namespace std::chrono_literals;

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class TempDir {
 public:
  TempDir() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("bf-engine-test-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Without `encrypted`, the engine has no device key, so it offers no encryption, as a peer
// that speaks only the plain protocol; with it, a key made in its configuration folder.
inline std::shared_ptr<EngineState> make_engine(const std::filesystem::path& home,
                                                const std::string& device,
                                                const std::string& suffix, bool encrypted = false) {
  auto engine = std::make_shared<EngineState>();
  engine->device_name = device;
  engine->startup_peer_id = device + "-" + suffix;
  engine->current_peer_id_value = engine->startup_peer_id;
  auto paths = bf::app_paths(home);
  engine->config_dir = paths.config_dir;
  engine->received_dir = paths.received_dir;
  engine->discovery_enabled = false;
  std::filesystem::create_directories(engine->config_dir);
  std::filesystem::create_directories(engine->received_dir);
  engine->snapshot.device_name = device;
  if (encrypted) {
    IdentityLoad identity = load_or_create_device_identity(engine->config_dir);
    engine->device_key_pem = identity.identity.private_key_pem;
    engine->device_certificate_pem = identity.identity.certificate_pem;
    engine->own_fingerprint = identity.identity.fingerprint;
    engine->known_devices = load_known_devices(engine->config_dir);
  }
  return engine;
}

// Stops the engine and waits (bounded) for every engine thread to let go of it, so no thread
// outlives the test's folders.
inline void stop_and_drain(std::shared_ptr<EngineState>& engine) {
  if (!engine) return;
  stop_networking(*engine);
  std::weak_ptr<EngineState> weak = engine;
  engine.reset();
  EXPECT_TRUE(wait_until([&] { return weak.expired(); }, 5s)) << "an engine thread lingers";
}

inline std::vector<std::uint8_t> pattern_bytes(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::mt19937 random(seed);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

inline void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::optional<TransferRecord> find_record(
    const EngineState& engine, const std::function<bool(const TransferRecord&)>& match) {
  for (const auto& record : copy_snapshot(engine).transfers) {
    if (match(record)) return record;
  }
  return std::nullopt;
}

inline std::optional<Peer> find_peer(const EngineState& engine, const std::string& id) {
  for (const auto& peer : copy_snapshot(engine).peers) {
    if (peer.id == id) return peer;
  }
  return std::nullopt;
}

inline std::size_t connection_count(EngineState& engine) {
  std::shared_lock lock(engine.connections_mutex);
  return engine.connections.size();
}

// A peer made of one raw socket: sends whatever frames a test wants, reads frames back.
class FakePeer {
 public:
  explicit FakePeer(std::uint16_t port) {
    auto socket = connect_tcp({127, 0, 0, 1}, port, 5s);
    EXPECT_TRUE(socket.ok());
    if (socket) socket_ = std::move(*socket);
  }
  // A peer on a connection made elsewhere (from another source address, say).
  explicit FakePeer(Socket socket) : socket_(std::move(socket)) {}

  void send_raw(const std::vector<std::uint8_t>& bytes) {
    EXPECT_TRUE(write_all(socket_, bytes.data(), bytes.size()).ok());
  }
  void send_payload(const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(payload.size() >> 24),
                                    static_cast<std::uint8_t>(payload.size() >> 16),
                                    static_cast<std::uint8_t>(payload.size() >> 8),
                                    static_cast<std::uint8_t>(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    send_raw(frame);
  }
  void send(const nlohmann::json& message) {
    auto frame = encode_control_frame(message);
    ASSERT_TRUE(frame.ok());
    send_raw(*frame);
  }
  void send_hello(const std::string& id, const std::string& name) { send(build_hello(id, name)); }
  // For a peer that the engine may close at any moment: false once writing fails.
  bool try_send_chunk(const std::string& transfer_id, const std::vector<std::uint8_t>& data) {
    auto frame = encode_file_data_frame(transfer_id, data);
    return frame && write_all(socket_, frame->data(), frame->size()).ok();
  }
  void send_chunk(const std::string& transfer_id, const std::vector<std::uint8_t>& data) {
    auto frame = encode_file_data_frame(transfer_id, data);
    ASSERT_TRUE(frame.ok());
    send_raw(*frame);
  }

  // The next frame's payload, or nullopt on end of stream or after `timeout`.
  std::optional<std::vector<std::uint8_t>> read_payload(std::chrono::milliseconds timeout = 5s) {
    std::uint8_t header[4];
    if (!read_exact(header, 4, timeout)) return std::nullopt;
    std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                           (std::uint32_t{header[2]} << 8) | header[3];
    if (length == 0 || length > MAX_FRAME_PAYLOAD) return std::nullopt;
    std::vector<std::uint8_t> payload(length);
    if (!read_exact(payload.data(), length, timeout)) return std::nullopt;
    return payload;
  }
  // The next control message, skipping file data; nullopt when none arrives.
  std::optional<nlohmann::json> read_message(std::chrono::milliseconds timeout = 5s) {
    for (;;) {
      auto payload = read_payload(timeout);
      if (!payload) return std::nullopt;
      if ((*payload)[0] != 1) continue;
      auto message = decode_control(*payload);
      if (!message) return std::nullopt;
      return *message;
    }
  }
  // The next message of this type, skipping others.
  std::optional<nlohmann::json> read_type(std::string_view type,
                                          std::chrono::milliseconds timeout = 5s) {
    for (;;) {
      auto message = read_message(timeout);
      if (!message || message_type(*message) == std::string(type)) return message;
    }
  }
  // True when the engine closed the connection within the timeout.
  bool closed_by_engine(std::chrono::milliseconds timeout = 5s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    std::uint8_t byte;
    while (std::chrono::steady_clock::now() < until) {
      if (!readable(50ms)) continue;
      auto n = read_some(socket_, &byte, 1);
      if (!n || *n == 0) return true;
    }
    return false;
  }
  void close() { socket_.close(); }

 private:
  // A failed wait counts as readable: the read that follows reports the error.
  bool readable(std::chrono::milliseconds timeout) {
    auto ready = wait_readable(socket_, timeout);
    return !ready || *ready;
  }
  bool read_exact(std::uint8_t* data, std::size_t size, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (size > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!readable(left)) continue;
      auto n = read_some(socket_, data, size);
      if (!n || *n == 0) return false;
      data += *n;
      size -= *n;
    }
    return true;
  }

  Socket socket_;
};

// One engine listening on 127.0.0.1 with its own folders.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = make_engine(home.path() / "a", "Desk", "a1a1");
    start_networking(engine);
    ASSERT_NE(engine->listen_port.load(), 0);
  }
  void TearDown() override { stop_and_drain(engine); }

  std::uint16_t port() const { return engine->listen_port.load(); }
  std::optional<std::string> status() const { return copy_snapshot(*engine).status_text; }
  // A fake peer that has greeted and shows as Connected.
  std::unique_ptr<FakePeer> greeted_peer(const std::string& id, const std::string& name = "Phone") {
    auto peer = std::make_unique<FakePeer>(port());
    // Read before anything else, so that closing the peer later is an orderly end of stream
    // rather than a reset over unread data.
    EXPECT_TRUE(peer->read_type(wire::HELLO));
    peer->send_hello(id, name);
    EXPECT_TRUE(wait_until([&] {
      auto p = find_peer(*engine, id);
      return p && p->status == PeerStatus::Connected;
    }));
    return peer;
  }

  TempDir home;
  std::shared_ptr<EngineState> engine;
};

// Engine A ("Desk-a1a1") and engine B ("Lab-b2b2") on 127.0.0.1, not yet connected. Both
// have keys, so everything between them travels inside TLS.
class EnginePair : public ::testing::Test {
 protected:
  void SetUp() override {
    a = make_engine(home.path() / "a", "Desk", "a1a1", true);
    b = make_engine(home.path() / "b", "Lab", "b2b2", true);
    start_networking(a);
    start_networking(b);
  }
  void TearDown() override {
    stop_and_drain(a);
    stop_and_drain(b);
  }
  // A dials B at `port` (B itself, or a relay in front of it), as discovery would have it,
  // and waits until each has the other's hello: either side may send at once then (a side
  // knows the other only from its hello, and under Wine the two arrive in either order).
  void dial_and_wait(std::uint16_t port) {
    ConnectRequest request{"Lab-b2b2", "Lab", a, a->generation.load(), port, {127, 0, 0, 1}};
    ASSERT_TRUE(connect_to_peer(request).ok());
    ASSERT_TRUE(wait_until(
        [&] { return copy_snapshot(*a).any_connected && copy_snapshot(*b).any_connected; }));
  }

  TempDir home;
  std::shared_ptr<EngineState> a;
  std::shared_ptr<EngineState> b;
};

// The pair, connected directly.
class ConnectedEngines : public EnginePair {
 protected:
  void SetUp() override {
    EnginePair::SetUp();
    dial_and_wait(b->listen_port.load());
  }
};

}  // namespace bf::test
