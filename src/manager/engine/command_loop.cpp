/*
 * Takes commands off the channel one by one and turns each into work on the engine state.
 * execute_command picks the handler by the variant's type. Sends go to the greeted connections
 * that eligible selects, while deletions and dismissals edit a list under its own mutex and
 * publish a snapshot after releasing it. A send that fails here is reported through the status
 * text, so the only result handed back is whether the loop goes on.
 */
#include "manager/engine/command_loop.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <type_traits>

#include "manager/connections/connection.h"
#include "manager/connections/connection_owner.h"
#include "manager/engine/trust_commands.h"
#include "manager/state/history.h"
#include "manager/state/spawn.h"
#include "manager/state/text_rules.h"
#include "manager/transfers/cancel.h"
#include "manager/transfers/receive.h"
#include "manager/transfers/send.h"
#include "protocol/control_message.h"
#include "protocol/frame.h"

namespace bf {

namespace {

constexpr const char* NO_CONNECTED_PEER = "当前没有已连接的设备";
// A plain array, not a std::string: detached threads may still use it while the process ends.
constexpr char TEXT_FAILED[] = "发送文字失败：";

// Only a greeted connection can be addressed; a target names its peer id or its key.
bool matches(const Connection& connection, const std::optional<std::string>& target) {
  std::string peer_id = connection.learned_peer_id();
  if (peer_id.empty()) return false;
  return !target || *target == peer_id || *target == connection.key();
}

// The shared pointers keep each selected connection alive while the caller uses it, even if it
// leaves the engine's table meanwhile.
std::vector<std::shared_ptr<Connection>> eligible(EngineState& engine,
                                                  const std::optional<std::string>& target) {
  auto found = all_connections(engine);
  std::erase_if(found, [&](const auto& connection) { return !matches(*connection, target); });
  return found;
}

void send_files(EngineState& engine, const SendFiles& command) {
  if (command.paths.empty()) return;
  auto connections = eligible(engine, command.target);
  if (connections.empty()) {
    set_status_text(engine, NO_CONNECTED_PEER);
    return;
  }
  // Each path is offered on each connection separately: 3 files and 2 devices make 6 offer_file
  // calls, followed by a single snapshot.
  for (const auto& connection : connections) {
    for (const auto& path : command.paths) offer_file(engine, *connection, path);
  }
  publish_snapshot(engine);
}

void send_text(EngineState& engine, const SendText& command) {
  // Refused text is dropped without a status message; on_text applies the same test to what
  // arrives.
  if (!is_sendable_text(command.text)) return;
  auto connections = eligible(engine, command.target);
  if (connections.empty()) {
    set_status_text(engine, NO_CONNECTED_PEER);
    return;
  }
  auto frame = encode_control_frame(build_text_message(new_uuid_text(), command.text));
  if (!frame) {
    set_status_text(engine, std::string(TEXT_FAILED) + frame.error().text);
    return;
  }
  // The write happens later on the connection's writer thread; a failure there reports
  // itself the same way.
  auto report = [weak = engine.weak_from_this()](const IoError& error) {
    // The callback may run after the engine is gone, so it holds a weak reference and does nothing
    // once that has expired.
    if (auto engine = weak.lock()) set_status_text(*engine, std::string(TEXT_FAILED) + error.text);
  };
  // Only the first match gets the text, unlike files, which go to all matches. An error returned
  // here is reported at once, a later one through `report`.
  auto sent = connections.front()->send_frame(std::move(*frame), report);
  if (!sent) set_status_text(engine, std::string(TEXT_FAILED) + sent.error().text);
}

void delete_transfer(EngineState& engine, const DeleteTransfer& command) {
  {
    std::scoped_lock lock(engine.transfers_mutex);
    std::optional<std::string> group;
    auto it = std::find_if(engine.transfers.begin(), engine.transfers.end(),
                           [&](const TransferRecord& r) { return r.id == command.record_id; });
    // Copied out because erase_if moves records about, so `it` cannot be used during it. With no
    // matching record `group` stays empty, and the test on it below keeps records from being
    // matched by an absent group. Deleting one record of a group of 3 removes all 3.
    if (it != engine.transfers.end()) group = it->group_id;
    std::erase_if(engine.transfers, [&](const TransferRecord& r) {
      return r.id == command.record_id || (group && r.group_id == group);
    });
  }
  // Runs with transfers_mutex released, and also when no record matched.
  save_history(engine);
  publish_snapshot(engine);
}

void dismiss_text(EngineState& engine, const DismissText& command) {
  {
    std::scoped_lock lock(engine.received_texts_mutex);
    std::erase_if(engine.received_texts,
                  [&](const ReceivedText& t) { return t.message_id == command.message_id; });
  }
  publish_snapshot(engine);
}

}  // namespace

bool execute_command(EngineState& engine, EngineCommand command) {
  return std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, SendFiles>) {
          send_files(engine, c);
        } else if constexpr (std::is_same_v<T, SendText>) {
          send_text(engine, c);
        } else if constexpr (std::is_same_v<T, AcceptOffer>) {
          answer_offer(engine, c.offer_key, true);
        } else if constexpr (std::is_same_v<T, RejectOffer>) {
          answer_offer(engine, c.offer_key, false);
        } else if constexpr (std::is_same_v<T, DeleteTransfer>) {
          delete_transfer(engine, c);
        } else if constexpr (std::is_same_v<T, CancelTransfer>) {
          cancel_transfer(engine, c.record_id);
        } else if constexpr (std::is_same_v<T, DismissText>) {
          dismiss_text(engine, c);
        } else if constexpr (std::is_same_v<T, ClearStatus>) {
          clear_status_text(engine);
        } else if constexpr (std::is_same_v<T, TrustDevice> || std::is_same_v<T, ForgetDevice> ||
                             std::is_same_v<T, SetOnlyEncrypted>) {
          run_trust_command(engine, c);
        } else {
          // A command type added to the variant without a branch above fails to compile here,
          // instead of ending the loop as if it were Shutdown.
          static_assert(std::is_same_v<T, Shutdown>);
          return false;
        }
        return true;
      },
      command);
}

void run_command_loop(CommandChannel& channel, std::shared_ptr<EngineState> engine) {
  while (auto command = channel.receive()) {
    bool keep_going = true;
    // A command that fails unexpectedly is reported and dropped; the user's next one still runs.
    run_guarded([&] { keep_going = execute_command(*engine, std::move(*command)); });
    // A command that threw never reached the assignment, so keep_going is still true and the loop
    // goes on.
    if (!keep_going) break;
  }
  // After Shutdown, commands queued behind it are left unexecuted, and the closed flag turns away
  // later ones.
  channel.close();
}

}  // namespace bf
