/*
 * Builds the JSON control messages and reads members back out of received ones. The builders copy
 * their strings into a new object and do not check the values. The readers, apart from hello_caps,
 * find their value through member() and then test its type, so a message that is not an object
 * ends like a missing key, as nullopt or false. modified_at_member and sha256_member add their own
 * limits on top of signed_member and string_member.
 */
#include "protocol/control_message.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace bf {

namespace {

// Copies the view, so the message does not depend on the caller's memory. A parameter named text
// would hide this helper, hence message_text in build_text_message.
nlohmann::json text(std::string_view value) {
  return nlohmann::json(std::string(value));
}

// The member itself, or null when the message is not an object or lacks the key.
const nlohmann::json* member(const nlohmann::json& message, const char* key) {
  if (!message.is_object()) return nullptr;
  const auto it = message.find(key);
  // Points into message, so it holds only while message lives and is not changed.
  return it == message.end() ? nullptr : &*it;
}

}  // namespace

nlohmann::json build_hello(std::string_view peer_id, std::string_view peer_name,
                           std::span<const std::string_view> caps) {
  // nlohmann turns a list of pairs that each start with a string into an object, not an array.
  nlohmann::json hello = {{wire::TYPE, text(wire::HELLO)},
                          {wire::PEER_ID, text(peer_id)},
                          {wire::PEER_NAME, text(peer_name)}};
  if (!caps.empty()) {
    nlohmann::json list = nlohmann::json::array();
    for (std::string_view cap : caps) list.push_back(text(cap));
    hello[wire::CAPS] = std::move(list);
  }
  return hello;
}

// All or nothing: a 33rd entry, one of 65 bytes or one that is not a string discards the whole
// list. Unknown names and duplicates are kept.
std::vector<std::string> hello_caps(const nlohmann::json& hello) {
  if (!hello.is_object()) return {};
  auto found = hello.find(wire::CAPS);
  if (found == hello.end() || !found->is_array() || found->size() > MAX_CAPS) return {};
  std::vector<std::string> caps;
  for (const auto& cap : *found) {
    if (!cap.is_string() || cap.get_ref<const std::string&>().size() > MAX_CAP_BYTES) return {};
    caps.push_back(cap.get<std::string>());
  }
  return caps;
}

nlohmann::json build_text_message(std::string_view message_id, std::string_view message_text) {
  return {{wire::TYPE, text(wire::TEXT_MESSAGE)},
          {wire::MESSAGE_ID, text(message_id)},
          {wire::TEXT, text(message_text)}};
}

namespace {

// An offer and a start have the same members and differ only in type. size stays an unsigned
// 64-bit number, so large sizes lose no digits.
nlohmann::json build_file_description(std::string_view type, std::string_view transfer_id,
                                      std::string_view name, std::uint64_t size,
                                      std::string_view mime_type) {
  return {{wire::TYPE, text(type)},
          {wire::TRANSFER_ID, text(transfer_id)},
          {wire::NAME, text(name)},
          {wire::SIZE, size},
          {wire::MIME_TYPE, text(mime_type)}};
}

}  // namespace

nlohmann::json build_file_offer(std::string_view transfer_id, std::string_view name,
                                std::uint64_t size, std::string_view mime_type) {
  return build_file_description(wire::FILE_OFFER, transfer_id, name, size, mime_type);
}

nlohmann::json build_file_start(std::string_view transfer_id, std::string_view name,
                                std::uint64_t size, std::string_view mime_type) {
  return build_file_description(wire::FILE_START, transfer_id, name, size, mime_type);
}

nlohmann::json build_transfer_cancel(std::string_view transfer_id, std::string_view reason) {
  return {{wire::TYPE, text(wire::TRANSFER_CANCEL)},
          {wire::TRANSFER_ID, text(transfer_id)},
          {wire::REASON, text(reason)}};
}

nlohmann::json build_transfer_message(std::string_view type, std::string_view transfer_id) {
  return {{wire::TYPE, text(type)}, {wire::TRANSFER_ID, text(transfer_id)}};
}

std::optional<std::int64_t> modified_at_member(const nlohmann::json& message) {
  auto value = signed_member(message, wire::MODIFIED_AT);
  // Both ends count as valid: 0 and 253402300799999 pass, while -1 and 253402300800000 read as
  // absent. So does 1e3, as signed_member takes no floats.
  if (!value || *value < 0 || *value > MAX_MODIFIED_AT_MS) return std::nullopt;
  return value;
}

std::optional<std::string> sha256_member(const nlohmann::json& message) {
  auto value = string_member(message, wire::SHA256);
  if (!value || value->size() != 64) return std::nullopt;
  for (char& c : *value) {
    // Folding comes before the check, so one lower-case range is enough: 'A' becomes 'a' and
    // passes, 'G' stays as it is and fails. Callers can then compare digests as plain strings.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return value;
}

std::optional<std::string> message_type(const nlohmann::json& message) {
  return string_member(message, wire::TYPE);
}

std::optional<std::string> string_member(const nlohmann::json& message, const char* key) {
  const auto* value = member(message, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get_ref<const std::string&>();
}

std::optional<std::string> text_member(const nlohmann::json& message, const char* key) {
  auto value = string_member(message, key);
  // Only the empty string is dropped; a string of spaces still counts.
  if (value && value->empty()) return std::nullopt;
  return value;
}

// nlohmann keeps a number written without fraction or exponent as number_unsigned when it is
// non-negative and fits 64 bits, as number_integer when negative, and as number_float
// otherwise (1.0, 1e3, 2^64). A float is never an integer here, even when its value is whole.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& message, const char* key) {
  const auto* value = member(message, key);
  if (value == nullptr) return std::nullopt;
  switch (value->type()) {
    case nlohmann::json::value_t::number_unsigned:
      return value->get<std::uint64_t>();
    // Parsed numbers have this type only when negative, but a value built in code from a signed
    // int, such as json(5), has it too.
    case nlohmann::json::value_t::number_integer: {
      const auto v = value->get<std::int64_t>();
      if (v < 0) return std::nullopt;
      return static_cast<std::uint64_t>(v);
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::int64_t> signed_member(const nlohmann::json& message, const char* key) {
  const auto* value = member(message, key);
  if (value == nullptr) return std::nullopt;
  switch (value->type()) {
    case nlohmann::json::value_t::number_integer:
      return value->get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      const auto v = value->get<std::uint64_t>();
      // Compared as unsigned before the cast: 9223372036854775807 passes, and one more reads as
      // absent instead of turning negative.
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(v);
    }
    default:
      return std::nullopt;
  }
}

bool is_true_member(const nlohmann::json& message, const char* key) {
  const auto* value = member(message, key);
  // The type test comes first because get<bool> throws on other types; 1 and "true" both give
  // false.
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

bool is_member_longer_than(const nlohmann::json& message, const char* key, std::size_t limit) {
  const auto* value = member(message, key);
  if (value == nullptr) return false;
  // JSON text has no binary values, so this is the too_long_marker() of decode_control, longer
  // than any limit. string_member reads it as absent; this check tells it from a missing member.
  if (value->is_binary()) return true;
  return value->is_string() && value->get_ref<const std::string&>().size() > limit;
}

}  // namespace bf
