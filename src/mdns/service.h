#pragma once
// What a responder publishes and what a browse reports.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mdns/dns_message.h"
#include "mdns/mdns_socket.h"

namespace bf::mdns {

// One TXT property (RFC 6763 section 6): "key=value", or "key" alone for a boolean.
struct TxtProperty {
  std::string key;
  std::optional<std::string> value;
  bool operator==(const TxtProperty&) const = default;
};

struct ServiceInstance {
  std::string instance_name;  // one label, raw: dots and backslashes are escaped on the wire text
  std::string service_type;   // e.g. "_brackenfly._tcp.local."
  std::string host_name;      // e.g. "DESK-7-3fa8.local."; addresses follow the interfaces
  std::uint16_t port = 0;
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::vector<TxtProperty> txt;
};

// A ServiceInstance checked against RFC 1035 and RFC 6763 and turned into wire names.
struct PreparedService {
  DnsName service;    // the service type
  DnsName full_name;  // instance label + service type
  DnsName host;
  TxtData txt;
};
// Fails (InvalidName, InvalidTxt) on an empty or over-long label or name, a service type of
// fewer than three labels, an empty TXT key, a key with '=' or outside printable ASCII, or a
// TXT string over 255 bytes.
Result<PreparedService, MdnsError> prepare_service(const ServiceInstance& instance);

// The escaped instance label, a dot, and the service type, as the responder publishes it.
std::string full_service_name(const ServiceInstance& instance);

enum class BrowseEventKind { SearchStarted, Found, Resolved, Removed, SearchStopped };

struct BrowseEvent {
  BrowseEventKind kind = BrowseEventKind::SearchStarted;
  std::string service_type;   // dotted text with a trailing dot
  std::string full_name;      // escaped instance label, ".", service type; empty for Search*
  std::string instance_name;  // the raw instance label
  // Resolved only:
  std::string host_name;
  std::uint16_t port = 0;
  // Those heard on a link whose own network they lie on first, then the rest; each kind
  // in numeric order.
  std::vector<Ipv4> addresses;
  std::vector<TxtProperty> txt;
};

// TXT strings into properties: the text before the first '=' is the key; empty strings and
// strings starting with '=' are skipped (RFC 6763 section 6.4).
std::vector<TxtProperty> parse_txt(const std::vector<std::string>& strings);

}  // namespace bf::mdns
