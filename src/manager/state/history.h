#pragma once
// The transfer list as it survives restarts: transfer_history.json in the configuration
// folder, newest record first, written compactly with a fixed member order.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "manager/state/engine_state.h"

namespace bf {

inline constexpr std::string_view HISTORY_FILE_NAME = "transfer_history.json";
inline constexpr std::string_view INTERRUPTED_TRANSFER_TEXT = "应用退出，传输未完成";

// The exact bytes of the history file for `records`.
std::string serialize_history(const std::vector<TransferRecord>& records);

// Records from the file's text. Anything but one JSON array (whitespace around allowed) gives
// an empty list; unusable elements are dropped; unfinished transfers become FAILED; `now` is
// the start time of records without a usable one. At most 50 records, in file order.
std::vector<TransferRecord> parse_history(std::string_view text, std::int64_t now);

// Rewrites the file from `engine.transfers`: serialised under the transfers lock, written
// and synced to the device outside it; a copy older than the one on disk is never written. Called
// after every change of a record's state, name, error or location (progress alone is throttled by
// update_transfer), never with the transfers lock held. Failures are ignored: the list in
// memory stays as it is.
void save_history(EngineState& engine);

// Reads the file once at start-up; missing, unreadable or damaged gives an empty list.
std::vector<TransferRecord> load_history(const std::filesystem::path& config_dir);

}  // namespace bf
