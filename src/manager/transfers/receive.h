#pragma once
// The receiving side of a transfer: offers from peers, this user's answers, the file written
// from fileStart to fileEnd. What a connection's end leaves behind is in transfer_endings.h.
// Everything but
// answer_offer runs on the reader thread of the connection concerned.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "manager/state/engine_state.h"
#include "platform/io_error.h"
#include "platform/result.h"

namespace bf {

// The reason a data frame for a transfer not being received on its connection ends it.
inline constexpr const char* NO_SUCH_RECEIVE = "找不到对应的接收任务";

// On the command loop: answers every transferId of the offer on the connection it came from.
void answer_offer(EngineState& engine, std::string_view offer_key, bool accept);
// Why a fileStart's transfer failed at once when the connection already has
// `incoming_files_per_connection` files open.
inline constexpr const char* TOO_MANY_INCOMING_FILES = "同时接收的文件过多";
enum class FileStartOutcome {
  Started,
  Ignored,  // not accepted on this connection, or the file could not be made
  Refused,  // too many files open on this connection: the transfer failed, its data is dropped
};
FileStartOutcome start_incoming_file(EngineState& engine, const nlohmann::json& message,
                                     Connection& connection);
// Appends a chunk; the error ends the connection (NO_SUCH_RECEIVE, or the write's error).
Result<void, IoError> write_chunk(EngineState& engine, std::string_view transfer_id,
                                  std::span<const std::uint8_t> data, Connection& connection);
// A receive that ends without its file: the partial file is closed and removed first (on a
// full disk the FAILED record then has room), then the record ends FAILED with `reason`.
void fail_receive(EngineState& engine, IncomingFile& file, std::string_view reason);
// Why a file whose bytes do not match the checksum its sender stated failed.
inline constexpr const char* FILE_DAMAGED = "文件在传输中损坏";
// On fileEnd: the file takes its final name, once its checksum (where both sides speak it)
// matches and its bytes are on the device.
void finish_incoming_file(EngineState& engine, const nlohmann::json& file_end,
                          Connection& connection);

}  // namespace bf
