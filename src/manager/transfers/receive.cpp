#include "manager/transfers/receive.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include "manager/connections/connection.h"
#include "manager/connections/connection_owner.h"
#include "manager/state/file_digest.h"
#include "manager/state/history.h"
#include "manager/state/limits.h"
#include "manager/state/received_name.h"
#include "manager/transfers/live_photo.h"
#include "manager/transfers/mime.h"
#include "manager/transfers/offers.h"
#include "platform/files.h"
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

// Remembered names are forgotten beyond this many, so a peer cannot grow the table forever.
constexpr std::size_t MAX_REMEMBERED_NAMES = 1024;
// Large files start going to the device while they arrive, so the sync at fileEnd is short.
constexpr std::uint64_t WRITE_BACK_STEP = 8u << 20;

// A final name for `sanitized` that nothing uses right now: the name itself, else the
// numbered candidates from where the last search for this name stopped.
std::optional<std::filesystem::path> free_final_path(EngineState& engine,
                                                     const std::string& sanitized) {
  std::filesystem::path plain =
      engine.received_dir / path_from_utf8(received_name_candidate(sanitized, 0));
  if (!entry_exists(plain)) return plain;
  unsigned n = 1;
  {
    std::scoped_lock lock(engine.received_names_mutex);
    auto it = engine.next_name_candidate.find(sanitized);
    if (it != engine.next_name_candidate.end()) n = it->second;
  }
  for (unsigned tries = 0; tries < MAX_NAME_CANDIDATES; ++tries, ++n) {
    if (n == 0) n = 1;
    std::filesystem::path path =
        engine.received_dir / path_from_utf8(received_name_candidate(sanitized, n));
    if (entry_exists(path)) continue;
    std::scoped_lock lock(engine.received_names_mutex);
    if (engine.next_name_candidate.size() >= MAX_REMEMBERED_NAMES &&
        !engine.next_name_candidate.contains(sanitized)) {
      engine.next_name_candidate.clear();
    }
    engine.next_name_candidate[sanitized] = n + 1;
    return path;
  }
  return std::nullopt;
}

void remove_file_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

void answer_not_sent(EngineState& engine, const std::string& transfer_id, bool accept,
                     const std::string& error) {
  if (accept) {
    std::scoped_lock lock(engine.accepted_transfers_mutex);
    engine.accepted_transfers.erase(transfer_id);
  }
  set_status_text(engine, std::string("无法") + (accept ? "接受" : "拒绝") + "文件：" + error);
}

double fraction(std::uint64_t done, std::uint64_t size) {
  if (size == 0) return 0.0;
  return std::min(1.0, static_cast<double>(done) / static_cast<double>(size));
}

std::size_t open_file_count(EngineState& engine, ConnectionId connection) {
  std::scoped_lock lock(engine.incoming_files_mutex);
  return static_cast<std::size_t>(
      std::count_if(engine.incoming_files.begin(), engine.incoming_files.end(),
                    [&](const auto& entry) { return entry.second.connection_id == connection; }));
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
  count_transfer_end(engine, engine.receives_ended, TransferState::Failed);
  publish_snapshot(engine);
}

}  // namespace

void answer_offer(EngineState& engine, std::string_view offer_key, bool accept) {
  auto taken = take_pending_offer(engine, offer_key);
  if (!taken) return;
  PendingOffer offer = std::move(*taken);
  publish_snapshot(engine);

  std::shared_ptr<Connection> connection = find_connection(engine, offer.connection_id);
  if (!connection) return;

  for (const auto& transfer_id : offer.transfer_ids) {
    if (accept) {
      // Before the answer goes out: the peer starts streaming as soon as it reads it.
      std::scoped_lock lock(engine.accepted_transfers_mutex);
      engine.accepted_transfers.insert_or_assign(transfer_id, offer.connection_id);
    }
    auto type = accept ? wire::FILE_ACCEPT : wire::FILE_REJECT;
    auto frame = encode_control_frame(build_transfer_message(type, transfer_id));
    // The answer is written later by the connection's writer thread; when that fails, the
    // answer reports itself exactly as a refusal here does.
    auto report = [weak = engine.weak_from_this(), transfer_id, accept](const IoError& error) {
      if (auto engine = weak.lock()) answer_not_sent(*engine, transfer_id, accept, error.text);
    };
    std::string error;
    if (!frame) {
      error = frame.error().text;
    } else if (auto sent = connection->send_frame(std::move(*frame), report); !sent) {
      error = sent.error().text;
    } else {
      continue;
    }
    answer_not_sent(engine, transfer_id, accept, error);
    return;
  }
}

FileStartOutcome start_incoming_file(EngineState& engine, const nlohmann::json& message,
                                     Connection& connection) {
  auto transfer_id = text_member(message, wire::TRANSFER_ID);
  auto name = text_member(message, wire::NAME);
  if (!transfer_id || !name) return FileStartOutcome::Ignored;
  {
    std::scoped_lock lock(engine.accepted_transfers_mutex);
    auto it = engine.accepted_transfers.find(*transfer_id);
    if (it == engine.accepted_transfers.end() || it->second != connection.id()) {
      return FileStartOutcome::Ignored;
    }
    engine.accepted_transfers.erase(it);
  }
  if (open_file_count(engine, connection.id()) >= engine.incoming_files_per_connection) {
    refuse_incoming_file(engine, *name, connection);
    return FileStartOutcome::Refused;
  }

  std::string sanitized = sanitize_received_name(*name);
  auto final_path = free_final_path(engine, sanitized);
  if (!final_path) return FileStartOutcome::Ignored;
  std::string record_id = new_uuid_text();
  std::filesystem::path partial = engine.received_dir / partial_file_name(record_id);
  auto writer = OutputFile::create_exclusive(partial);
  if (!writer) return FileStartOutcome::Ignored;

  bool live = is_live_photo_part(message);
  auto group_id = text_member(message, wire::GROUP_ID);
  IncomingFile incoming;
  incoming.transfer_id = *transfer_id;
  incoming.record_id = record_id;
  incoming.group_id = group_id;
  incoming.is_live_photo = live;
  incoming.part_count = static_cast<std::uint32_t>(part_count_of(message, live));
  incoming.mime_type =
      text_member(message, wire::MIME_TYPE).value_or(mime_type_for_name(path_text(*final_path)));
  incoming.size = unsigned_member(message, wire::SIZE).value_or(0);
  incoming.display_name =
      live ? live_photo_title(std::nullopt, *name, string_member(message, wire::GROUP_PART))
           : path_text(final_path->filename());
  incoming.path = partial;
  incoming.final_path = *final_path;
  incoming.sanitized_name = sanitized;
  incoming.writer = std::make_shared<OutputFile>(std::move(*writer));
  if (connection.shares_cap(wire::CAP_SHA256)) incoming.digest = std::make_shared<FileDigest>();
  if (connection.shares_cap(wire::CAP_MTIME)) incoming.modified_at = modified_at_member(message);
  incoming.connection_id = connection.id();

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

Result<void, IoError> write_chunk(EngineState& engine, std::string_view transfer_id,
                                  std::span<const std::uint8_t> data, Connection& connection) {
  std::shared_ptr<OutputFile> writer;
  std::shared_ptr<FileDigest> digest;
  {
    std::scoped_lock lock(engine.incoming_files_mutex);
    auto it = engine.incoming_files.find(std::string(transfer_id));
    if (it == engine.incoming_files.end() || it->second.connection_id != connection.id()) {
      return fail(IoError{0, NO_SUCH_RECEIVE});
    }
    writer = it->second.writer;
    digest = it->second.digest;
  }
  // Outside the lock: only this connection's reader writes this file, and a slow disk must
  // not hold up the other connections' receives.
  auto written = writer->write(data);
  if (!written) return written;
  if (digest) digest->add(data);

  std::string record_id;
  double progress = 0.0;
  std::uint64_t write_back_from = 0;
  std::uint64_t write_back_length = 0;
  {
    std::scoped_lock lock(engine.incoming_files_mutex);
    auto it = engine.incoming_files.find(std::string(transfer_id));
    // Dropped meanwhile (the run stopped): the reader ends with it.
    if (it == engine.incoming_files.end() || it->second.writer != writer) return {};
    IncomingFile& file = it->second;
    file.received += data.size();
    if (file.received - file.written_back >= WRITE_BACK_STEP) {
      write_back_from = file.written_back;
      write_back_length = file.received - file.written_back;
      file.written_back = file.received;
    }
    record_id = file.record_id;
    progress = fraction(file.received, file.size);
  }
  if (write_back_length > 0) writer->start_write_back(write_back_from, write_back_length);
  update_transfer(engine, record_id, progress, TransferState::Transferring, "", std::nullopt);
  return {};
}

namespace {

// The synced partial file takes its final name, or the next free one if something took that
// name meanwhile; never replaces anything. The folder is synced before this returns, so the
// COMPLETED record saved after it never names a file that a power loss could take back.
Result<std::filesystem::path, IoError> move_to_final_name(EngineState& engine,
                                                          const IncomingFile& file) {
  std::filesystem::path target = file.final_path;
  for (unsigned tries = 0; tries < MAX_NAME_CANDIDATES; ++tries) {
    auto renamed = rename_no_replace(file.path, target, Durability::Synced);
    if (renamed) return target;
    if (renamed.error().code != EEXIST) return fail(renamed.error());
    auto next = free_final_path(engine, file.sanitized_name);
    if (!next) break;
    target = std::move(*next);
  }
  return fail(io_error_from_errno(EEXIST));
}

}  // namespace

void finish_incoming_file(EngineState& engine, const nlohmann::json& file_end,
                          Connection& connection) {
  auto transfer_id = text_member(file_end, wire::TRANSFER_ID);
  if (!transfer_id) return;
  IncomingFile file;
  {
    std::scoped_lock lock(engine.incoming_files_mutex);
    auto it = engine.incoming_files.find(*transfer_id);
    if (it == engine.incoming_files.end() || it->second.connection_id != connection.id()) {
      return;
    }
    file = std::move(it->second);
    engine.incoming_files.erase(it);
  }
  if (file.digest) {
    // A sender that speaks checksums states one; a missing or malformed one proves nothing.
    auto stated = sha256_member(file_end);
    if (!stated || *stated != file.digest->finish()) {
      fail_receive(engine, file, FILE_DAMAGED);
      return;
    }
  }
  // Before the sync, which then makes the time durable with the bytes. A time the file system
  // cannot keep leaves the file as it is: the bytes matter, the date is a courtesy.
  if (file.modified_at) (void)file.writer->set_modified_time_ms(*file.modified_at);
  auto synced = file.writer->sync();
  Result<std::filesystem::path, IoError> placed = fail(IoError{});
  if (synced) placed = move_to_final_name(engine, file);
  file.writer.reset();
  if (placed) {
    if (*placed != file.final_path && !file.is_live_photo) {
      rename_transfer(engine, file.record_id, path_text(placed->filename()));
    }
    update_transfer(engine, file.record_id, 1.0, TransferState::Completed, "",
                    Location{path_text(*placed), file.mime_type});
    count_transfer_end(engine, engine.receives_ended, TransferState::Completed);
    return;
  }
  set_status_text(engine, synced ? placed.error().text : synced.error().text);
  fail_receive(engine, file, "");
}

void fail_receive(EngineState& engine, IncomingFile& file, std::string_view reason) {
  file.writer.reset();
  remove_file_quietly(file.path);
  update_transfer(engine, file.record_id, 0.0, TransferState::Failed, reason, std::nullopt);
  count_transfer_end(engine, engine.receives_ended, TransferState::Failed);
}

}  // namespace bf
