/*
 * Carries a received file from the user's answer to a finished file on disk. Accepting an offer in
 * answer_offer notes its transfer ids under the offering connection's key. start_incoming_file
 * spends one such note and opens a file, write_chunk appends to it, and finish_incoming_file syncs
 * it and settles its record. The connection key is compared at each of these steps, so one
 * connection cannot start, feed or finish another's transfer. When a connection ends,
 * connection_lost unlists it and fail_connection_transfers settles whatever is still held under
 * its key.
 */
#include "manager/receive.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include "manager/connect_decision.h"
#include "manager/connection.h"
#include "manager/history.h"
#include "manager/limits.h"
#include "manager/live_photo.h"
#include "manager/mime.h"
#include "manager/offers.h"
#include "manager/peer_list.h"
#include "manager/received_name.h"
#include "platform/utf8_path.h"
#include "protocol/control_message.h"
#include "protocol/frame.h"

namespace bf {

namespace {

// How many numbered names are tried before a fileStart is given up.
constexpr unsigned MAX_NAME_CANDIDATES = 100000;

std::string path_text(const std::filesystem::path& path) {
  return path_to_utf8(path);
}

// The path travels with the writer because the name finally used may differ from the proposed one.
struct CreatedFile {
  std::filesystem::path path;
  OutputFile writer;
};

// Exclusive creation: a file that appears between two candidates is never overwritten.
std::optional<CreatedFile> create_received_file(const std::filesystem::path& folder,
                                                std::string_view proposed_name) {
  std::string sanitized = sanitize_received_name(proposed_name);
  for (unsigned n = 0; n < MAX_NAME_CANDIDATES; ++n) {
    // Candidate 0 is the sanitized name itself if it fits; later ones carry a number before the
    // extension. With "a.txt" and "a-1.txt" already in the folder, the third try creates
    // "a-2.txt".
    std::filesystem::path path = folder / path_from_utf8(received_name_candidate(sanitized, n));
    auto created = OutputFile::create_exclusive(path);
    if (created) return CreatedFile{std::move(path), std::move(*created)};
    // Only a taken name is worth another number; other errors end the search at once.
    if (created.error().code != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// The error_code overload reports a failed removal instead of throwing it, so the caller's
// remaining cleanup still runs. A file that is already gone is no error either.
void remove_file_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// A size of 0, which is also what a fileStart without a size leaves, gives 0.0 and avoids the
// division. More bytes than announced are capped: 150 of 100 gives 1.0, not 1.5.
double fraction(std::uint64_t done, std::uint64_t size) {
  if (size == 0) return 0.0;
  return std::min(1.0, static_cast<double>(done) / static_cast<double>(size));
}

// Takes and releases the lock itself, so the count is a snapshot of the moment it was made.
std::size_t open_file_count(EngineState& engine, const std::string& connection_key) {
  std::scoped_lock lock(engine.incoming_files_mutex);
  return static_cast<std::size_t>(std::count_if(
      engine.incoming_files.begin(), engine.incoming_files.end(),
      [&](const auto& entry) { return entry.second.connection_key == connection_key; }));
}

// A transfer that may not start: listed as failed at once, without a file.
void refuse_incoming_file(EngineState& engine, const std::string& name, Connection& connection) {
  TransferRecord record;
  record.id = new_uuid_text();
  record.name = sanitize_received_name(name);
  record.peer_name = connection.display_name();
  record.direction = std::string(direction_word::RECEIVING);
  record.state = std::string(state_word::FAILED);
  record.error_message = TOO_MANY_INCOMING_FILES;
  record.started_at = now_ms();
  insert_transfer(engine, std::move(record));
  save_history(engine);
  // Counted here because a refused transfer gets no entry in incoming_files, so neither
  // finish_incoming_file nor fail_connection_transfers would count it.
  count_transfer_end(engine.receives_ended, TransferState::Failed);
  publish_snapshot(engine);
}

}  // namespace

// Sends one answer per transfer id and stops at the first that cannot be sent. If the second of
// three accepts fails, the first stays accepted, the second is withdrawn and the third is neither
// noted nor answered.
void answer_offer(EngineState& engine, std::string_view offer_key, bool accept) {
  auto taken = take_pending_offer(engine, offer_key);
  if (!taken) return;
  PendingOffer offer = std::move(*taken);
  publish_snapshot(engine);

  std::shared_ptr<Connection> connection;
  {
    // The lock covers only the lookup. The copied shared_ptr keeps the connection object alive
    // while frames are sent, even if connection_lost erases it from the map meanwhile.
    std::shared_lock lock(engine.connections_mutex);
    auto it = engine.connections.find(offer.connection_key);
    if (it != engine.connections.end()) connection = it->second;
  }
  if (!connection) return;

  for (const auto& transfer_id : offer.transfer_ids) {
    if (accept) {
      // Before the answer goes out: the peer starts streaming as soon as it reads it.
      std::scoped_lock lock(engine.accepted_transfers_mutex);
      engine.accepted_transfers.insert_or_assign(transfer_id, offer.connection_key);
    }
    auto type = accept ? wire::FILE_ACCEPT : wire::FILE_REJECT;
    auto frame = encode_control_frame(build_transfer_message(type, transfer_id));
    std::string error;
    if (!frame) {
      error = frame.error().text;
    } else if (auto sent = connection->send_frame(*frame); !sent) {
      error = sent.error().text;
    } else {
      continue;
    }
    // The peer was not told, so the note made above must not linger as a valid acceptance.
    if (accept) {
      std::scoped_lock lock(engine.accepted_transfers_mutex);
      engine.accepted_transfers.erase(transfer_id);
    }
    set_status_text(engine, std::string("无法") + (accept ? "接受" : "拒绝") + "文件：" + error);
    return;
  }
}

// Refused makes the reader drop this transfer's data frames until its fileEnd, while Ignored makes
// it remember nothing. An acceptance is good for one start: a repeated fileStart for a running
// transfer finds none and is Ignored, leaving the open file alone.
FileStartOutcome start_incoming_file(EngineState& engine, const nlohmann::json& message,
                                     Connection& connection) {
  auto transfer_id = text_member(message, wire::TRANSFER_ID);
  auto name = text_member(message, wire::NAME);
  if (!transfer_id || !name) return FileStartOutcome::Ignored;
  {
    std::scoped_lock lock(engine.accepted_transfers_mutex);
    auto it = engine.accepted_transfers.find(*transfer_id);
    if (it == engine.accepted_transfers.end() || it->second != connection.key()) {
      return FileStartOutcome::Ignored;
    }
    engine.accepted_transfers.erase(it);
  }
  // Checked after the acceptance is spent, so a refused transfer cannot be started later without a
  // new one. The count excludes the file about to open, hence >=.
  if (open_file_count(engine, connection.key()) >= MAX_INCOMING_FILES_PER_CONNECTION) {
    refuse_incoming_file(engine, *name, connection);
    return FileStartOutcome::Refused;
  }

  auto created = create_received_file(engine.received_dir, *name);
  if (!created) return FileStartOutcome::Ignored;

  bool live = is_live_photo_part(message);
  auto group_id = text_member(message, wire::GROUP_ID);
  IncomingFile incoming;
  incoming.transfer_id = *transfer_id;
  incoming.record_id = new_uuid_text();
  incoming.group_id = group_id;
  incoming.is_live_photo = live;
  incoming.part_count = static_cast<std::uint32_t>(part_count_of(message, live));
  incoming.mime_type =
      text_member(message, wire::MIME_TYPE).value_or(mime_type_for_name(path_text(created->path)));
  incoming.size = unsigned_member(message, wire::SIZE).value_or(0);
  // An ordinary file shows the name it got on disk, number included, rather than the name the peer
  // sent.
  incoming.display_name =
      live ? live_photo_title(std::nullopt, *name, string_member(message, wire::GROUP_PART))
           : path_text(created->path.filename());
  incoming.path = created->path;
  incoming.writer = std::move(created->writer);
  incoming.connection_key = connection.key();

  // Filled in before incoming is moved into the map below, since it copies the record id and
  // display name from it.
  TransferRecord record;
  record.id = incoming.record_id;
  record.name = incoming.display_name;
  record.peer_name = connection.display_name();
  record.direction = std::string(direction_word::RECEIVING);
  record.state = std::string(state_word::TRANSFERRING);
  record.progress = 0.0;
  record.started_at = now_ms();
  record.group_id = group_id;

  {
    std::scoped_lock lock(engine.incoming_files_mutex);
    engine.incoming_files.insert_or_assign(*transfer_id, std::move(incoming));
  }
  insert_transfer(engine, std::move(record));
  save_history(engine);
  publish_snapshot(engine);
  return FileStartOutcome::Started;
}

// An error returned here makes the reader close the connection. The entry and its partial file
// stay in place until fail_connection_transfers clears them.
Result<void, IoError> write_chunk(EngineState& engine, std::string_view transfer_id,
                                  std::span<const std::uint8_t> data, Connection& connection) {
  std::string record_id;
  double progress = 0.0;
  {
    std::scoped_lock lock(engine.incoming_files_mutex);
    auto it = engine.incoming_files.find(std::string(transfer_id));
    if (it == engine.incoming_files.end() || it->second.connection_key != connection.key()) {
      return fail(IoError{0, NO_SUCH_RECEIVE});
    }
    IncomingFile& file = it->second;
    // Written under the lock, so fail_connection_transfers cannot take the entry out in the middle
    // of a write, and the received count stays in step with the bytes.
    auto written = file.writer.write(data);
    if (!written) return written;
    file.received += data.size();
    // Copied out because the entry may be gone once the lock is released.
    record_id = file.record_id;
    progress = fraction(file.received, file.size);
  }
  update_transfer(engine, record_id, progress, TransferState::Transferring, "", std::nullopt);
  return {};
}

// Moving the entry out under the lock decides who settles the transfer: either this method or
// fail_connection_transfers finds it, so it is counted as ended once.
void finish_incoming_file(EngineState& engine, std::string_view transfer_id,
                          Connection& connection) {
  IncomingFile file;
  {
    std::scoped_lock lock(engine.incoming_files_mutex);
    auto it = engine.incoming_files.find(std::string(transfer_id));
    if (it == engine.incoming_files.end() || it->second.connection_key != connection.key()) {
      return;
    }
    file = std::move(it->second);
    engine.incoming_files.erase(it);
  }
  // Runs outside the lock, so a slow disk does not hold up chunks of other transfers. The record
  // becomes Completed only after the sync has succeeded.
  auto synced = file.writer.sync();
  if (synced) {
    update_transfer(engine, file.record_id, 1.0, TransferState::Completed, "",
                    Location{path_text(file.path), file.mime_type});
    count_transfer_end(engine.receives_ended, TransferState::Completed);
    file.writer.close();
    return;
  }
  remove_file_quietly(file.path);
  // The error goes to the status text; the record itself is failed with an empty message.
  set_status_text(engine, synced.error().text);
  update_transfer(engine, file.record_id, 0.0, TransferState::Failed, "", std::nullopt);
  count_transfer_end(engine.receives_ended, TransferState::Failed);
  file.writer.close();
}

void fail_connection_transfers(EngineState& engine, const Connection& connection,
                               std::string_view reason) {
  const std::string& key = connection.key();
  {
    std::scoped_lock lock(engine.incoming_files_mutex);
    // Ids are collected first because removing an entry inside the range loop would invalidate its
    // iterator.
    std::vector<std::string> ids;
    for (const auto& [id, file] : engine.incoming_files) {
      if (file.connection_key == key) ids.push_back(id);
    }
    for (const auto& id : ids) {
      // The extracted node owns the entry, so its path, record id and writer remain usable after
      // it has left the map.
      auto node = engine.incoming_files.extract(id);
      IncomingFile& file = node.mapped();
      remove_file_quietly(file.path);
      update_transfer(engine, file.record_id, 0.0, TransferState::Failed, reason, std::nullopt);
      count_transfer_end(engine.receives_ended, TransferState::Failed);
      file.writer.close();
    }
  }
  {
    std::scoped_lock lock(engine.outgoing_offers_mutex);
    std::vector<std::string> ids;
    for (const auto& [id, offer] : engine.outgoing_offers) {
      if (offer.connection_key == key) ids.push_back(id);
    }
    for (const auto& id : ids) {
      engine.outgoing_offers.erase(id);
      // For outgoing offers the map key itself serves as the record id, unlike incoming files,
      // which carry a separate one.
      update_transfer(engine, id, 0.0, TransferState::Failed, reason, std::nullopt);
      count_transfer_end(engine.sends_ended, TransferState::Failed);
    }
  }
  drop_connection_offers(engine, key);
  {
    std::scoped_lock lock(engine.accepted_transfers_mutex);
    // A leftover acceptance would let a later connection with the same key start a file on the
    // strength of this one's answer.
    std::erase_if(engine.accepted_transfers,
                  [&](const auto& entry) { return entry.second == key; });
  }
  publish_snapshot(engine);
}

// The connection leaves the table before its transfers are failed, so answer_offer can no longer
// look it up by then.
void connection_lost(EngineState& engine, const std::shared_ptr<Connection>& connection,
                     std::string_view reason) {
  connection->close();
  {
    std::unique_lock lock(engine.connections_mutex);
    // Only this connection: a newer one may have taken the same key meanwhile.
    auto it = engine.connections.find(connection->key());
    if (it != engine.connections.end() && it->second == connection) engine.connections.erase(it);
  }
  fail_connection_transfers(engine, *connection, reason);

  // The key set while handling the hello comes first, because the peer may be listed under the
  // connection's key rather than the id it announced.
  std::string peer = connection->peer_key();
  if (peer.empty()) peer = connection->learned_peer_id();
  // An outbound connection lost before the peer's hello is listed under its own key.
  if (peer.empty()) peer = connection->key();
  // Two crossing connections to one peer end with one of them closed: the peer stays
  // Connected through the other.
  set_peer_status(engine, peer,
                  has_connection_for(engine, peer) ? PeerStatus::Connected : PeerStatus::Nearby);
  publish_snapshot(engine);
  // Once the engine has stopped running, the loss is not reported in the status text.
  if (engine.running.load()) set_status_text(engine, "连接已断开：" + std::string(reason));
}

}  // namespace bf
