#pragma once
// Domain names as label lists. Labels are raw bytes: an instance label may hold dots and
// backslashes, which only the text form escapes (RFC 6763 section 4.3).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mdns/mdns_error.h"
#include "platform/result.h"

namespace bf::mdns {

// RFC 1035 section 2.3.4.
inline constexpr std::size_t MAX_LABEL_BYTES = 63;
inline constexpr std::size_t MAX_NAME_WIRE_BYTES = 255;

struct DnsName {
  std::vector<std::string> labels;                  // the root label is implied, never stored
  bool operator==(const DnsName&) const = default;  // exact bytes; see same_name
};

// Dotted text into labels. "\." and "\\" keep a dot or backslash inside a label, "\DDD" is
// a decimal byte. The trailing dot is optional. Limits are checked too.
Result<DnsName, MdnsError> parse_name(std::string_view text);
// Dotted text with a trailing dot; dots and backslashes inside labels are escaped.
std::string name_text(const DnsName& name);
std::string escape_label(std::string_view label);

// Bytes on the wire without compression: each label with its length byte, then the root.
std::size_t wire_length(const DnsName& name);
// Every label 1..63 bytes, the whole name at most 255 bytes on the wire.
Result<void, MdnsError> check_name(const DnsName& name);

// DNS compares names ASCII case-insensitively (RFC 1035 section 2.3.3).
bool same_name(const DnsName& a, const DnsName& b);
// A lowercase text form that is equal exactly when same_name holds; for map keys.
std::string name_key(const DnsName& name);

// `prefix` labels followed by the labels of `suffix`.
DnsName join_names(const DnsName& prefix, const DnsName& suffix);
// True when `name` is `suffix` with exactly one more label in front.
bool is_child_of(const DnsName& name, const DnsName& suffix);

}  // namespace bf::mdns
