/*
 * Reads live-photo details out of a peer's JSON message and builds a group's title from a part's
 * file name, keeping no state: callers pass in the live flag and any title gathered so far.
 */
#include "manager/transfers/live_photo.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "protocol/control_message.h"

namespace bf {

namespace {

// The last path component's name without its last extension; a leading dot alone does not
// start an extension, and ".." or an empty name has no stem.
std::string_view file_stem(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Text without the marker comes back whole, so the two calls below can be chained whichever marker
// a name carries.
std::string_view after_marker(std::string_view text, std::string_view marker) {
  auto at = text.find(marker);
  return at == std::string_view::npos ? text : text.substr(at + marker.size());
}

}  // namespace

bool is_live_photo_part(const nlohmann::json& message) {
  return is_true_member(message, wire::IS_LIVE_PHOTO) &&
         text_member(message, wire::GROUP_ID).has_value();
}

std::int32_t part_count_of(const nlohmann::json& message, bool live) {
  auto count = signed_member(message, wire::GROUP_PART_COUNT);
  if (!count) return live ? 2 : 1;
  if (*count < 1) return 1;
  // Capped before the cast, which would otherwise wrap: 4294967297 would turn into 1.
  if (*count > std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(*count);
}

std::string live_photo_title(const std::optional<std::string>& existing_title,
                             std::string_view name, const std::optional<std::string>& group_part) {
  // An absent group part also differs from "photo", so it leaves a non-empty title alone.
  if (existing_title && !existing_title->empty() && group_part != "photo") {
    return *existing_title;
  }
  // "A1-photo-Beach.heic" has the stem "A1-photo-Beach" and gives "Beach 实况图";
  // "A1-pairedVideo-Beach.mov" gives the same.
  std::string_view rest = after_marker(file_stem(name), "-photo-");
  rest = after_marker(rest, "-pairedVideo-");
  if (rest.empty()) return "实况图";
  return std::string(rest) + " 实况图";
}

}  // namespace bf
