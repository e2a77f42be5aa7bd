#pragma once
// The control-message catalogue: wire keys, builders and member readers. A missing member and
// a member of the wrong JSON type read alike, as absent.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace bf::wire {

// Message types.
inline constexpr std::string_view HELLO = "hello";
inline constexpr std::string_view TEXT_MESSAGE = "textMessage";
inline constexpr std::string_view FILE_OFFER = "fileOffer";
inline constexpr std::string_view FILE_ACCEPT = "fileAccept";
inline constexpr std::string_view FILE_REJECT = "fileReject";
inline constexpr std::string_view FILE_START = "fileStart";
inline constexpr std::string_view FILE_END = "fileEnd";
// Either side stops a waiting or running transfer (cancel-1).
inline constexpr std::string_view TRANSFER_CANCEL = "transferCancel";

// Member keys.
inline constexpr const char* TYPE = "type";
inline constexpr const char* PEER_ID = "peerId";
inline constexpr const char* PEER_NAME = "peerName";
inline constexpr const char* MESSAGE_ID = "messageId";
inline constexpr const char* TEXT = "text";
inline constexpr const char* TRANSFER_ID = "transferId";
inline constexpr const char* NAME = "name";
inline constexpr const char* SIZE = "size";
inline constexpr const char* MIME_TYPE = "mimeType";
inline constexpr const char* GROUP_ID = "groupId";
inline constexpr const char* IS_LIVE_PHOTO = "isLivePhoto";
inline constexpr const char* GROUP_PART = "groupPart";
inline constexpr const char* GROUP_PART_COUNT = "groupPartCount";
// What a hello may add: the capabilities its sender speaks beyond the plain protocol. Each is
// used only when both hellos list it; a peer that knows none of them ignores the member.
inline constexpr const char* CAPS = "caps";
// What the capabilities add to the transfer messages.
inline constexpr const char* MODIFIED_AT = "modifiedAt";  // fileOffer, fileStart: mtime-1
inline constexpr const char* SHA256 = "sha256";           // fileEnd: sha256-1
inline constexpr const char* REASON = "reason";           // transferCancel: cancel-1

// Capabilities.
inline constexpr std::string_view CAP_TLS = "tls-1";
// The sender states each file's modification time; the receiver gives it to the file.
inline constexpr std::string_view CAP_MTIME = "mtime-1";
// The sender's fileEnd carries the SHA-256 of the whole file; the receiver checks it.
inline constexpr std::string_view CAP_SHA256 = "sha256-1";
// Either side may stop a transfer with transferCancel; the connection serves on.
inline constexpr std::string_view CAP_CANCEL = "cancel-1";

}  // namespace bf::wire

namespace bf {

// The one hello builder, used by both the accepting and the connecting side. No capabilities:
// no `caps` member, as a peer that speaks only the plain protocol sends it.
nlohmann::json build_hello(std::string_view peer_id, std::string_view peer_name,
                           std::span<const std::string_view> caps = {});
// A hello's capabilities. A missing member, one that is not an array of at most
// MAX_CAPS strings of at most MAX_CAP_BYTES each, means none.
inline constexpr std::size_t MAX_CAPS = 32;
inline constexpr std::size_t MAX_CAP_BYTES = 64;
std::vector<std::string> hello_caps(const nlohmann::json& hello);
nlohmann::json build_text_message(std::string_view message_id, std::string_view text);
nlohmann::json build_file_offer(std::string_view transfer_id, std::string_view name,
                                std::uint64_t size, std::string_view mime_type);
nlohmann::json build_file_start(std::string_view transfer_id, std::string_view name,
                                std::uint64_t size, std::string_view mime_type);
// Why a transfer was cancelled, as transferCancel states it: the user stopped it.
inline constexpr std::string_view CANCEL_REASON_USER = "user";
nlohmann::json build_transfer_cancel(std::string_view transfer_id, std::string_view reason);
// type is wire::FILE_ACCEPT, FILE_REJECT or FILE_END.
nlohmann::json build_transfer_message(std::string_view type, std::string_view transfer_id);

// `type` when the value is an object with a string type member.
std::optional<std::string> message_type(const nlohmann::json& message);
// A string member, empty strings included (text, groupPart).
std::optional<std::string> string_member(const nlohmann::json& message, const char* key);
// A string member that counts only when non-empty (peerId, transferId, name, ...).
std::optional<std::string> text_member(const nlohmann::json& message, const char* key);
// An integer without fraction or exponent that is >= 0 and fits 64 bits unsigned.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& message, const char* key);
// An integer without fraction or exponent that fits 64 bits signed.
std::optional<std::int64_t> signed_member(const nlohmann::json& message, const char* key);
// A modification time in milliseconds since 1970 that a file can be given: from 1970 to the
// end of the year 9999. Anything else reads as absent.
inline constexpr std::int64_t MAX_MODIFIED_AT_MS = 253402300799999;
std::optional<std::int64_t> modified_at_member(const nlohmann::json& message);
// A SHA-256 written as 64 hexadecimal digits, returned in lower case; anything else reads as
// absent.
std::optional<std::string> sha256_member(const nlohmann::json& message);
// True only for the JSON value true.
bool is_true_member(const nlohmann::json& message, const char* key);
// True when the member is a string of more than `limit` bytes (or one too long to be kept at
// all, see decode_control).
bool is_member_longer_than(const nlohmann::json& message, const char* key, std::size_t limit);

}  // namespace bf
