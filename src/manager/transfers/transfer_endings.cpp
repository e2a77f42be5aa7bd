#include "manager/transfers/transfer_endings.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "manager/state/spawn.h"
#include "manager/transfers/offers.h"

namespace bf {

namespace {

// What one ending takes out of the engine's lists, to be ended outside their locks.
struct Taken {
  std::vector<IncomingFile> files;
  std::vector<std::string> offer_ids;  // outgoing offers still WAITING
  std::size_t accepted = 0;
};

template <class Match>
Taken take_transfers(EngineState& engine, const Match& belongs) {
  Taken taken;
  {
    std::scoped_lock lock(engine.incoming_files_mutex);
    for (auto it = engine.incoming_files.begin(); it != engine.incoming_files.end();) {
      if (belongs(it->second.connection_id)) {
        taken.files.push_back(std::move(it->second));
        it = engine.incoming_files.erase(it);
      } else {
        ++it;
      }
    }
  }
  {
    std::scoped_lock lock(engine.outgoing_offers_mutex);
    for (auto it = engine.outgoing_offers.begin(); it != engine.outgoing_offers.end();) {
      if (belongs(it->second.connection_id)) {
        taken.offer_ids.push_back(it->first);
        it = engine.outgoing_offers.erase(it);
      } else {
        ++it;
      }
    }
  }
  {
    std::scoped_lock lock(engine.accepted_transfers_mutex);
    taken.accepted = std::erase_if(engine.accepted_transfers,
                                   [&](const auto& entry) { return belongs(entry.second); });
  }
  return taken;
}

// Closed and removed before the records are saved: on a full disk the partial files hold the
// space the history needs. One save and one publish for the whole batch.
void end_taken(EngineState& engine, Taken taken, std::string_view reason) {
  std::vector<std::string> failed;
  for (IncomingFile& file : taken.files) {
    file.writer.reset();
    std::error_code ignored;
    std::filesystem::remove(file.path, ignored);
    failed.push_back(file.record_id);
  }
  failed.insert(failed.end(), taken.offer_ids.begin(), taken.offer_ids.end());
  if (failed.empty()) {
    publish_snapshot(engine);
    return;
  }
  fail_transfers(engine, failed, reason);
  for (std::size_t i = 0; i < taken.files.size(); ++i) {
    count_transfer_end(engine, engine.receives_ended, TransferState::Failed);
  }
  for (std::size_t i = 0; i < taken.offer_ids.size(); ++i) {
    count_transfer_end(engine, engine.sends_ended, TransferState::Failed);
  }
}

}  // namespace

std::size_t fail_connection_transfers(EngineState& engine, ConnectionId connection,
                                      std::string_view reason) {
  Taken taken = take_transfers(engine, [&](ConnectionId id) { return id == connection; });
  drop_connection_offers(engine, connection);
  const std::size_t lost = taken.files.size() + taken.offer_ids.size() + taken.accepted;
  end_taken(engine, std::move(taken), reason);
  return lost;
}

void fail_run_transfers(EngineState& engine, std::string_view reason) {
  Taken taken = take_transfers(engine, [](ConnectionId) { return true; });
  clear_pending_offers(engine);
  auto shared = engine.weak_from_this().lock();
  if (!shared) {
    // Not shared (a state built on the stack): nobody else could end them.
    end_taken(engine, std::move(taken), reason);
    return;
  }
  spawn_detached(
      [engine = std::move(shared), taken = std::move(taken),
       reason = std::string(reason)]() mutable { end_taken(*engine, std::move(taken), reason); });
}

}  // namespace bf
