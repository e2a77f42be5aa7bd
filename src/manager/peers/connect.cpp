#include "manager/peers/connect.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "manager/connections/connection.h"
#include "manager/connections/connection_owner.h"
#include "manager/connections/listener.h"
#include "manager/connections/reader.h"
#include "manager/peers/connect_decision.h"
#include "manager/peers/connect_planner.h"
#include "manager/peers/peer_list.h"
#include "manager/state/spawn.h"

namespace bf {

namespace {

// How long one SYN waits before a fresh one is sent: an unanswered dial also notices within
// this time that its run is over, instead of holding the engine for the whole wait.
constexpr std::chrono::milliseconds DIAL_SLICE{2'000};

// One address, tried for up to `wait`: a silent one is dialed afresh every slice until the
// wait is over, the run that asked for it has ended, or `move_on` says another address is
// worth trying now.
Result<Socket, IoError> dial_within(const EngineState& engine, std::uint32_t generation,
                                    Ipv4Address address, std::uint16_t port,
                                    std::chrono::milliseconds wait,
                                    const std::function<bool()>& move_on) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    auto socket = connect_tcp(address, port, std::min(left, DIAL_SLICE));
    if (socket || socket.error().code != ETIMEDOUT) return socket;
    if (!run_is_current(engine, generation) || std::chrono::steady_clock::now() >= until ||
        move_on())
      return socket;
  }
}

}  // namespace

Result<void, IoError> connect_to_peer(const ConnectRequest& request,
                                      const std::vector<Ipv4Address>& more_addresses,
                                      const AddressUpdates& updates) {
  EngineState& engine = *request.engine;
  std::vector<Ipv4Address> addresses{request.address};
  addresses.insert(addresses.end(), more_addresses.begin(), more_addresses.end());
  auto learn = [&] {
    if (!updates) return;
    for (const auto& address : updates()) {
      if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
        addresses.push_back(address);
      }
    }
  };
  Result<Socket, IoError> socket = fail(IoError{0, "no address"});
  for (std::size_t i = 0; i < addresses.size() && !socket; ++i) {
    socket = dial_within(engine, request.generation, addresses[i], request.port,
                         connect_timeout_for(i, addresses.size()), [&] {
                           learn();
                           return i + 1 < addresses.size();
                         });
    if (!socket) learn();
  }
  if (!socket) {
    // The peer's own dial may have connected meanwhile: then it is shown by that one.
    settle_peer_status(engine, request.peer_id);
    return fail(socket.error());
  }
  set_no_delay(*socket);
  auto made = make_connection(request.peer_id, std::move(*socket), engine.write_timeout);
  if (!made) return fail(made.error());
  std::shared_ptr<Connection> connection = std::move(*made);
  connection->set_display_name(request.name);
  // A run that ended while this attempt was connecting gets no connection.
  if (!insert_connection(engine, connection, request.generation)) {
    return fail(IoError{0, "连接已断开"});
  }
  upsert_peer(engine, request.peer_id, request.name, PeerStatus::Connected);
  send_hello(engine, *connection);
  start_reader(connection, request.engine, request.generation);
  return {};
}

namespace {

std::optional<unsigned> parse_decimal(std::string_view digits, unsigned max) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<DialAddress> parse_dial_address(std::string_view text) {
  text = trim_blanks(text);
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_decimal(text.substr(colon + 1), 65535);
  if (!port || *port == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  DialAddress dial;
  dial.port = static_cast<std::uint16_t>(*port);
  if (host == "localhost") {
    dial.address = {127, 0, 0, 1};
    return dial;
  }
  for (std::size_t i = 0; i < 4; ++i) {
    const auto dot = i < 3 ? host.find('.') : host.size();
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view field = host.substr(0, dot);
    // No leading zeros: 010 means 8 to some readers and 10 to others.
    if (field.size() > 1 && field.front() == '0') return std::nullopt;
    const auto value = parse_decimal(field, 255);
    if (!value || field.size() > 3) return std::nullopt;
    dial.address[i] = static_cast<std::uint8_t>(*value);
    host.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  if (!host.empty()) return std::nullopt;
  return dial;
}

bool connect_to_address(const std::shared_ptr<EngineState>& engine, std::string_view text) {
  const auto dial = parse_dial_address(text);
  if (!dial || !engine->running.load()) return false;
  const std::string key(trim_blanks(text));
  ConnectRequest request{key, key, engine, engine->generation.load(), dial->port, dial->address};
  // A typed address has no list entry to show its failure: the status line says it, unless
  // the run it was meant for is over.
  spawn_detached([request = std::move(request)] {
    auto connected = connect_to_peer(request);
    EngineState& engine = *request.engine;
    if (!connected && run_is_current(engine, request.generation)) {
      set_status_text(engine, "无法连接到 " + request.peer_id + "：" + connected.error().text);
    }
  });
  return true;
}

}  // namespace bf
