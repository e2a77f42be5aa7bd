/*
 * Runs arbitrary bytes through the control-frame decoder and through the JSON library, and aborts
 * when the two disagree. The decoder gets the bytes behind a kind byte, the library gets them
 * bare. When the decoder accepts, the type and the catalogued members are read from both documents
 * with the same accessors. When only the library accepts, the text has to be one of the kinds the
 * decoder may refuse.
 */
#include <algorithm>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_targets.h"
#include "protocol/control_message.h"
#include "protocol/frame.h"
#include "protocol/fuzz_decode.h"

namespace bf::fuzz {

namespace {

using Json = nlohmann::json;

// Keys compared one by one in both documents. A key the program starts to read has to be added
// here, or nothing compares it.
constexpr const char* CATALOGUE[] = {wire::TYPE,
                                     wire::PEER_ID,
                                     wire::PEER_NAME,
                                     wire::MESSAGE_ID,
                                     wire::TEXT,
                                     wire::TRANSFER_ID,
                                     wire::NAME,
                                     wire::SIZE,
                                     wire::MIME_TYPE,
                                     wire::GROUP_ID,
                                     wire::IS_LIVE_PHOTO,
                                     wire::GROUP_PART,
                                     wire::GROUP_PART_COUNT};

// Containers nested in `value`, counted as the decoder's limit counts them ([] is 1).
int nesting(const Json& value) {
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const Json& child : value) deepest = std::max(deepest, nesting(child));
  // A scalar counts 0, so [[1],2] gives 2: 1 for the inner array and 1 for the outer.
  return deepest + 1;
}

bool is_too_long_string(const Json& full, const char* key) {
  if (!full.is_object()) return false;
  auto it = full.find(key);
  // The size is that of the unescaped string in bytes. One of exactly MAX_KEPT_STRING_BYTES is not
  // too long and must still read in full.
  return it != full.end() && it->is_string() &&
         it->get_ref<const std::string&>().size() > MAX_KEPT_STRING_BYTES;
}

// The decoder keeps only what the program reads; what it reads must be what the whole
// document, parsed by the JSON library itself, says.
void compare_readers(const Json& decoded, const Json& full) {
  // A type too long to keep is excused here because the loop below checks it, TYPE being in the
  // catalogue too.
  if (message_type(decoded) != message_type(full) && !is_too_long_string(full, wire::TYPE)) {
    property_failed("message type differs from the whole document's");
  }
  for (const char* key : CATALOGUE) {
    if (is_too_long_string(full, key)) {
      // The text is gone, but the member must still count as longer than 1, so that a length check
      // does not take it for a missing one.
      if (string_member(decoded, key) || !is_member_longer_than(decoded, key, 1)) {
        property_failed("a string too long to keep reads as present");
      }
      continue;
    }
    // Each accessor is tried on each key, whatever the value's type, so a number under a text key
    // must also read alike on both sides.
    if (string_member(decoded, key) != string_member(full, key) ||
        text_member(decoded, key) != text_member(full, key) ||
        unsigned_member(decoded, key) != unsigned_member(full, key) ||
        signed_member(decoded, key) != signed_member(full, key) ||
        is_true_member(decoded, key) != is_true_member(full, key) ||
        is_member_longer_than(decoded, key, 3) != is_member_longer_than(full, key, 3)) {
      property_failed("a member reads differently from the whole document's");
    }
  }
}

}  // namespace

int control_message(const std::uint8_t* data, std::size_t size) {
  Bytes payload;
  payload.reserve(size + 1);
  payload.push_back(static_cast<std::uint8_t>(FrameKind::Control));
  payload.insert(payload.end(), data, data + size);
  auto decoded = decode_control(payload);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Json full = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (decoded) {
    // property_failed does not return, so compare_readers never gets a discarded document.
    if (full.is_discarded()) property_failed("decoded a text that is not JSON");
    compare_readers(*decoded, full);
    test::exercise_message(*decoded);
  } else if (!full.is_discarded()) {
    // The only JSON texts refused: a raw NUL (the library stops reading there), a byte-order
    // mark (the library skips it), and nesting deeper than 128.
    const bool refusable = text.find('\0') != std::string_view::npos ||
                           text.starts_with("\xEF\xBB\xBF") || nesting(full) > 128;
    // 128 nested containers must still decode; 129 may be refused.
    if (!refusable) property_failed("refused a JSON text");
  }
  return 0;
}

}  // namespace bf::fuzz
