#pragma once
// Live photos: a phone offers a still image and a paired video as separate files tied by a
// groupId; the receiving side gathers them into one offer under one title.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace bf {

// isLivePhoto is JSON true and groupId is a non-empty string.
bool is_live_photo_part(const nlohmann::json& message);
// groupPartCount when it is a 64-bit integer (below 1 counts as 1, beyond 32 bits as the
// 32-bit maximum); else 2 for a live-photo part and 1 for a plain file.
std::int32_t part_count_of(const nlohmann::json& message, bool live);
// The group's title: an existing title stands unless this part is the still ("photo");
// otherwise from the name's stem, after "-photo-" and then "-pairedVideo-", plus " 实况图".
std::string live_photo_title(const std::optional<std::string>& existing_title,
                             std::string_view name, const std::optional<std::string>& group_part);

}  // namespace bf
