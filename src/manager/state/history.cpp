#include "manager/state/history.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/environment.h"
#include "platform/files.h"

namespace bf {

namespace {

// Record keys, in the order they are written.
constexpr std::string_view KEY_ID = "id";
constexpr std::string_view KEY_NAME = "name";
constexpr std::string_view KEY_PEER_NAME = "peer_name";
constexpr std::string_view KEY_DIRECTION = "direction";
constexpr std::string_view KEY_PROGRESS = "progress";
constexpr std::string_view KEY_STATE = "state";
constexpr std::string_view KEY_ERROR_MESSAGE = "error_message";
constexpr std::string_view KEY_STARTED_AT = "started_at";
constexpr std::string_view KEY_GROUP_ID = "group_id";
constexpr std::string_view KEY_LOCATION_URI = "location_uri";
constexpr std::string_view KEY_LOCATION_PATH = "location_path";
constexpr std::string_view KEY_LOCATION_MIME_TYPE = "location_mime_type";

constexpr std::string_view DEFAULT_NAME = "文件";
constexpr std::string_view DEFAULT_PEER_NAME = "未知设备";
constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence that starts at `at`, or 0 when none does.
std::size_t utf8_sequence_at(std::string_view text, std::size_t at) {
  unsigned char lead = static_cast<unsigned char>(text[at]);
  std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (text.size() - at < len) return 0;
  return is_valid_utf8(text.substr(at, len)) ? len : 0;
}

void append_escaped_valid(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run_start, i - run_start));
    run_start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 0x0F]);
    }
  }
  out.append(text.substr(run_start));
}

// A record text that is not UTF-8 (a Linux file name can be any bytes) would make the whole
// file unreadable at the next start and lose every record, so such bytes are written as
// U+FFFD instead.
void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  if (is_valid_utf8(text)) {
    append_escaped_valid(out, text);
  } else {
    std::string mended;
    for (std::size_t i = 0; i < text.size();) {
      std::size_t len = utf8_sequence_at(text, i);
      if (len == 0) {
        mended += REPLACEMENT_CHARACTER;
        ++i;
      } else {
        mended.append(text.substr(i, len));
        i += len;
      }
    }
    append_escaped_valid(out, mended);
  }
  out.push_back('"');
}

void append_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out.append(key);
  out += "\":";
}

// Shortest text that reads back to the same double, always marked as a fraction.
void append_progress(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string_view text(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
  out.append(text);
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void append_integer(std::string& out, std::int64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
}

void append_optional(std::string& out, std::string_view key,
                     const std::optional<std::string>& value) {
  if (!value) return;
  append_key(out, key);
  append_string(out, *value);
}

using Json = nlohmann::json;

const std::string* string_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::optional<std::string> non_empty_string(const Json& object, std::string_view key) {
  const std::string* value = string_member(object, key);
  if (value == nullptr || value->empty()) return std::nullopt;
  return *value;
}

bool is_state_word(std::string_view word) {
  return word == state_word::WAITING || word == state_word::TRANSFERRING ||
         word == state_word::COMPLETED || word == state_word::FAILED;
}

std::int64_t started_at_of(const Json& object, std::int64_t now) {
  auto it = object.find(KEY_STARTED_AT);
  if (it == object.end()) return now;
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return now;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return now;
}

double progress_of(const Json& object) {
  auto it = object.find(KEY_PROGRESS);
  if (it == object.end() || !it->is_number()) return 0.0;
  double value = it->get<double>();
  if (std::isnan(value)) return 0.0;
  return std::clamp(value, 0.0, 1.0);
}

std::optional<TransferRecord> record_from(const Json& element, std::int64_t now) {
  if (!element.is_object()) return std::nullopt;
  const std::string* state = string_member(element, KEY_STATE);
  const std::string* direction = string_member(element, KEY_DIRECTION);
  const std::string* id = string_member(element, KEY_ID);
  if (state == nullptr || !is_state_word(*state)) return std::nullopt;
  if (direction == nullptr ||
      (*direction != direction_word::SENDING && *direction != direction_word::RECEIVING)) {
    return std::nullopt;
  }
  if (id == nullptr || id->empty()) return std::nullopt;

  TransferRecord record;
  record.id = *id;
  record.direction = *direction;
  if (*state == state_word::WAITING || *state == state_word::TRANSFERRING) {
    // The program ended while this transfer was still running.
    record.state = state_word::FAILED;
    record.error_message = INTERRUPTED_TRANSFER_TEXT;
  } else {
    record.state = *state;
    const std::string* error = string_member(element, KEY_ERROR_MESSAGE);
    if (error != nullptr) record.error_message = *error;
  }
  record.name = non_empty_string(element, KEY_NAME).value_or(std::string(DEFAULT_NAME));
  record.peer_name =
      non_empty_string(element, KEY_PEER_NAME).value_or(std::string(DEFAULT_PEER_NAME));
  record.progress = progress_of(element);
  record.started_at = started_at_of(element, now);
  record.group_id = non_empty_string(element, KEY_GROUP_ID);
  record.location_uri = non_empty_string(element, KEY_LOCATION_URI);
  record.location_path = non_empty_string(element, KEY_LOCATION_PATH);
  record.location_mime_type = non_empty_string(element, KEY_LOCATION_MIME_TYPE);
  return record;
}

}  // namespace

std::string serialize_history(const std::vector<TransferRecord>& records) {
  std::string out;
  out.reserve(128 + records.size() * 320);
  out.push_back('[');
  for (std::size_t i = 0; i < records.size(); ++i) {
    const TransferRecord& r = records[i];
    if (i > 0) out.push_back(',');
    out.push_back('{');
    append_key(out, KEY_ID, true);
    append_string(out, r.id);
    append_key(out, KEY_NAME);
    append_string(out, r.name);
    append_key(out, KEY_PEER_NAME);
    append_string(out, r.peer_name);
    append_key(out, KEY_DIRECTION);
    append_string(out, r.direction);
    append_key(out, KEY_PROGRESS);
    append_progress(out, r.progress);
    append_key(out, KEY_STATE);
    append_string(out, r.state);
    append_key(out, KEY_ERROR_MESSAGE);
    append_string(out, r.error_message);
    append_key(out, KEY_STARTED_AT);
    append_integer(out, r.started_at);
    append_optional(out, KEY_GROUP_ID, r.group_id);
    append_optional(out, KEY_LOCATION_URI, r.location_uri);
    append_optional(out, KEY_LOCATION_PATH, r.location_path);
    append_optional(out, KEY_LOCATION_MIME_TYPE, r.location_mime_type);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

std::vector<TransferRecord> parse_history(std::string_view text, std::int64_t now) {
  if (!is_valid_utf8(text)) return {};
  // The JSON reader would skip a byte-order mark; the file has none, and a text that starts
  // with one is not a JSON array with only whitespace around it.
  if (text.starts_with("\xEF\xBB\xBF")) return {};
  Json root;
  try {
    root = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  if (!root.is_array()) return {};

  std::vector<TransferRecord> records;
  for (const Json& element : root) {
    if (records.size() == MAX_TRANSFERS) break;
    if (auto record = record_from(element, now)) records.push_back(std::move(*record));
  }
  return records;
}

void save_history(EngineState& engine) {
  // Whatever progress was waiting to be saved is in this copy.
  throttle_ran(engine.history_throttle);
  std::string text;
  std::uint64_t seq = 0;
  {
    std::scoped_lock lock(engine.transfers_mutex);
    text = serialize_history(engine.transfers);
    seq = ++engine.history_seq;
  }
  // Written outside the transfers lock, so the threads that change records never wait for
  // the disk; the writer lock and the sequence number keep a slower save of an older copy
  // from landing after a newer one.
  std::scoped_lock writer(engine.history_write_mutex);
  if (seq < engine.history_written_seq) return;
  engine.history_written_seq = seq;
  // Renamed into place so that a crash or a full disk mid-write leaves the previous history
  // whole instead of a truncated file that would load as empty. Synced before the rename and
  // the folder after it, so a final state the panel shows survives a power loss; a receive
  // has made its file and its name durable before its record turns COMPLETED, so a COMPLETED
  // record on the device always names a whole file.
  (void)replace_file(engine.config_dir / HISTORY_FILE_NAME, text, Durability::Synced);
}

std::vector<TransferRecord> load_history(const std::filesystem::path& config_dir) {
  auto text = read_file(config_dir / HISTORY_FILE_NAME);
  if (!text) return {};
  return parse_history(*text, now_ms());
}

}  // namespace bf
