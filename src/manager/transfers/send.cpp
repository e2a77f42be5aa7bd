#include "manager/transfers/send.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "manager/connections/connection.h"
#include "manager/state/file_digest.h"
#include "manager/state/history.h"
#include "manager/state/spawn.h"
#include "manager/state/text_rules.h"
#include "manager/transfers/cancel.h"
#include "manager/transfers/mime.h"
#include "platform/input_file.h"
#include "platform/utf8_path.h"
#include "protocol/control_message.h"
#include "protocol/frame.h"

namespace bf {

namespace {

constexpr const char* CONNECTION_CLOSED = CONNECTION_CLOSED_TEXT;
// A plain array, not a std::string: detached threads may still use it while the process ends.
constexpr char OFFER_FAILED[] = "发送文件请求失败：";

std::string name_of(const std::filesystem::path& path) {
  std::string name = utf8_lossy(path_to_utf8(path.filename()));
  return name.empty() ? "file" : name;
}

struct SendFailure {
  std::string text;
  bool connection_broken = false;  // a write failed, rather than the message's encoding
};

// fileStart and fileEnd travel in the stream lane, in order with the data frames.
Result<void, SendFailure> send_stream_control(Connection& connection,
                                              const nlohmann::json& message) {
  auto frame = encode_control_frame(message);
  if (!frame) return fail(SendFailure{frame.error().text, false});
  auto sent = connection.send_stream_frame(std::move(*frame));
  if (!sent) return fail(SendFailure{sent.error().text, true});
  return {};
}

void fail_transfer(EngineState& engine, const std::string& transfer_id, std::string_view error) {
  update_transfer(engine, transfer_id, 0.0, TransferState::Failed, error, std::nullopt);
  count_transfer_end(engine, engine.sends_ended, TransferState::Failed);
}

// Streams the connection's accepted files until the connection closes; files still queued
// then end FAILED instead of waiting forever.
void run_sender(const std::shared_ptr<EngineState>& engine,
                const std::shared_ptr<Connection>& connection) {
  while (auto offer = connection->next_send()) {
    const bool can_go_on = stream_file(*engine, *offer, *connection);
    connection->end_streaming();
    // A file the connection's end cut off stays counted: it went with the connection.
    if (can_go_on) connection->send_done();
    if (!can_go_on) {
      // A file cut off after its fileStart would keep the peer waiting for the rest, and a
      // peer speaking the base protocol has no message for "cancelled": closing tells it at
      // once. After a failed write nothing sensible can follow either. The reader then ends
      // the connection, and the files still queued fail below. What was queued goes out
      // first, so a receiver that got the fileStart knows which file failed.
      (void)connection->wait_stream_written();
      connection->close();
    }
  }
  for (const auto& unsent : connection->take_unsent()) {
    fail_transfer(*engine, unsent.transfer_id, CONNECTION_CLOSED);
  }
}

// The offer waiting for an answer on this connection, taken out; nullopt when there is none.
std::optional<OutgoingOffer> take_answered_offer(EngineState& engine, std::string_view transfer_id,
                                                 const Connection& connection) {
  std::scoped_lock lock(engine.outgoing_offers_mutex);
  auto it = engine.outgoing_offers.find(std::string(transfer_id));
  if (it == engine.outgoing_offers.end() || it->second.connection_id != connection.id()) {
    return std::nullopt;
  }
  OutgoingOffer offer = std::move(it->second);
  engine.outgoing_offers.erase(it);
  return offer;
}

}  // namespace

void offer_file(EngineState& engine, Connection& connection, const std::filesystem::path& path) {
  std::string transfer_id = new_uuid_text();
  std::string name = name_of(path);
  std::string mime = mime_type_for_name(name);
  std::error_code size_error;
  auto file_size = std::filesystem::file_size(path, size_error);
  std::uint64_t size = size_error ? 0 : static_cast<std::uint64_t>(file_size);

  TransferRecord record;
  record.id = transfer_id;
  record.name = name;
  record.peer_name = connection.display_name();
  record.direction = std::string(direction_word::SENDING);
  record.state = std::string(state_word::WAITING);
  record.progress = 0.0;
  record.started_at = now_ms();
  record.location_mime_type = mime;
  insert_transfer(engine, std::move(record));
  save_history(engine);

  {
    std::scoped_lock lock(engine.outgoing_offers_mutex);
    engine.outgoing_offers.insert_or_assign(transfer_id,
                                            OutgoingOffer{path, connection.id(), transfer_id});
  }
  nlohmann::json offer = build_file_offer(transfer_id, name, size, mime);
  if (connection.shares_cap(wire::CAP_MTIME)) {
    if (auto file = InputFile::open(path)) {
      if (auto modified = file->modified_time_ms()) offer[wire::MODIFIED_AT] = *modified;
    }
  }
  auto frame = encode_control_frame(offer);
  if (!frame) {
    set_status_text(engine, std::string(OFFER_FAILED) + frame.error().text);
    return;
  }
  // Written later by the connection's writer thread, which reports a failure the same way.
  auto report = [weak = engine.weak_from_this()](const IoError& error) {
    if (auto engine = weak.lock()) set_status_text(*engine, std::string(OFFER_FAILED) + error.text);
  };
  auto sent = connection.send_frame(std::move(*frame), report);
  if (sent) return;
  set_status_text(engine, std::string(OFFER_FAILED) + sent.error().text);
  // Refused at once: the connection is closed and its end may have passed already, so the
  // offer would wait for an answer that cannot come.
  if (take_answered_offer(engine, transfer_id, connection))
    fail_transfer(engine, transfer_id, sent.error().text);
}

void on_file_accept(const std::shared_ptr<EngineState>& engine, std::string_view transfer_id,
                    const std::shared_ptr<Connection>& connection) {
  auto offer = take_answered_offer(*engine, transfer_id, *connection);
  if (!offer) return;
  std::string id = offer->transfer_id;
  bool start_sender = false;
  if (!connection->queue_send(std::move(*offer), start_sender)) {
    fail_transfer(*engine, id, CONNECTION_CLOSED);
    return;
  }
  if (start_sender) {
    spawn_detached([engine, connection] {
      // A sender that ends unexpectedly must not leave its peer waiting for a frame's rest.
      if (!run_guarded([&] { run_sender(engine, connection); })) connection->close();
    });
  }
}

void on_file_reject(EngineState& engine, std::string_view transfer_id, Connection& connection) {
  auto offer = take_answered_offer(engine, transfer_id, connection);
  if (!offer) return;
  fail_transfer(engine, offer->transfer_id, "对方拒绝接收");
}

bool stream_file(EngineState& engine, const OutgoingOffer& offer, Connection& connection) {
  const std::string& id = offer.transfer_id;
  auto file = InputFile::open(offer.path);
  if (!file) {
    fail_transfer(engine, id, file.error().text);
    set_status_text(engine, "发送文件失败：" + file.error().text);
    return true;
  }
  std::uint64_t size = file->size().value_or(0);
  std::string name = name_of(offer.path);
  nlohmann::json start = build_file_start(id, name, size, mime_type_for_name(name));
  if (connection.shares_cap(wire::CAP_MTIME)) {
    if (auto modified = file->modified_time_ms()) start[wire::MODIFIED_AT] = *modified;
  }
  // Hashed as it is read: the receiver checks the file it wrote against this.
  std::optional<FileDigest> digest;
  if (connection.shares_cap(wire::CAP_SHA256)) digest.emplace();
  auto started = send_stream_control(connection, start);
  if (!started) {
    fail_transfer(engine, id, started.error().text);
    return !started.error().connection_broken;
  }

  std::uint64_t sent = 0;
  for (;;) {
    if (auto by = connection.streaming_cancelled()) {
      // What is queued goes first, then the transferCancel that tells the peer no more of
      // this file follows; a peer without cancel-1 learns it from the connection's end.
      const bool goes_on = tell_peer_cancelled(connection, id, true);
      fail_transfer(
          engine, id,
          *by == Connection::CancelledBy::Sender ? CANCELLED_BY_SENDER : CANCELLED_BY_RECEIVER);
      return goes_on;
    }
    // Each chunk has its own buffer with room for the frame header in front: the whole frame
    // goes to the socket (or to TLS, which then fills whole records) in one write, and the
    // file's bytes are never copied into a frame.
    const std::size_t header_size = 4 + 3 + id.size();
    Bytes frame = connection.take_spare_buffer();
    frame.resize(header_size + FILE_CHUNK_SIZE);
    // Full chunks wherever the file has the bytes, even if the system reads less at once.
    std::size_t filled = 0;
    while (filled < FILE_CHUNK_SIZE) {
      auto read = file->read(frame.data() + header_size + filled, FILE_CHUNK_SIZE - filled);
      if (!read) {
        fail_transfer(engine, id, read.error().text);
        set_status_text(engine, "发送文件失败：" + read.error().text);
        return false;
      }
      if (*read == 0) break;
      filled += *read;
    }
    if (filled == 0) break;
    frame.resize(header_size + filled);
    if (digest) digest->add(std::span(frame).subspan(header_size));
    auto header = encode_file_data_header(id, filled);
    if (!header || header->size() != header_size) {
      fail_transfer(engine, id, header ? "内部错误" : header.error().text);
      return false;
    }
    std::copy(header->begin(), header->end(), frame.begin());
    if (auto queued = connection.send_stream_frame({}, std::move(frame)); !queued) {
      fail_transfer(engine, id, queued.error().text);
      return false;
    }
    sent += filled;
    double progress = size == 0 ? 0.0 : std::min(1.0, double(sent) / double(size));
    update_transfer(engine, id, progress, TransferState::Transferring, "", std::nullopt);
  }
  nlohmann::json end = build_transfer_message(wire::FILE_END, id);
  if (digest) end[wire::SHA256] = digest->finish();
  auto ended = send_stream_control(connection, end);
  if (!ended) {
    fail_transfer(engine, id, ended.error().text);
    return false;
  }
  // Completed only once fileEnd is on the wire, not merely queued.
  if (auto written = connection.wait_stream_written(); !written) {
    fail_transfer(engine, id, written.error().text);
    return false;
  }
  update_transfer(engine, id, 1.0, TransferState::Completed, "", std::nullopt);
  count_transfer_end(engine, engine.sends_ended, TransferState::Completed);
  return true;
}

}  // namespace bf
