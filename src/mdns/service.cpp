/*
 * Turns a service description into checked wire names and TXT strings for publishing, and splits
 * received TXT strings back into properties. Preparation stops at the first failure and returns no
 * partial result.
 */
#include "mdns/service.h"

#include "mdns/dns_name.h"

namespace bf::mdns {

std::string full_service_name(const ServiceInstance& instance) {
  std::string type = instance.service_type;
  // Makes "_http._tcp.local" and "_http._tcp.local." yield the same name.
  if (type.empty() || type.back() != '.') type.push_back('.');
  return escape_label(instance.instance_name) + "." + type;
}

Result<PreparedService, MdnsError> prepare_service(const ServiceInstance& instance) {
  PreparedService out;
  auto service = parse_name(instance.service_type);
  if (!service) return fail(service.error());
  if (service->labels.size() < 3) {
    return fail(MdnsError{MdnsErrorKind::InvalidName, "service type needs _service._proto.domain"});
  }
  out.service = std::move(*service);
  // The raw name becomes one label without parsing, so a dot in it does not split it.
  DnsName instance_label{{instance.instance_name}};
  if (auto checked = check_name(instance_label); !checked || instance.instance_name.empty()) {
    return fail(MdnsError{MdnsErrorKind::InvalidName, "instance name must be 1 to 63 bytes"});
  }
  out.full_name = join_names(instance_label, out.service);
  // Two parts that are valid alone can exceed the name limit once joined.
  if (auto checked = check_name(out.full_name); !checked) return fail(checked.error());
  auto host = parse_name(instance.host_name);
  if (!host) return fail(host.error());
  if (host->labels.empty()) return fail(MdnsError{MdnsErrorKind::InvalidName, "empty host name"});
  out.host = std::move(*host);
  for (const auto& property : instance.txt) {
    if (property.key.empty()) return fail(MdnsError{MdnsErrorKind::InvalidTxt, "empty TXT key"});
    for (char c : property.key) {
      // Bytes from 0x80 up are refused whether char is signed (negative, below 0x20) or unsigned
      // (above 0x7E).
      if (c < 0x20 || c > 0x7E || c == '=') {
        return fail(MdnsError{MdnsErrorKind::InvalidTxt, "TXT key must be printable ASCII"});
      }
    }
    std::string text = property.key;
    // An empty value gives "key=" and an absent one "key", a difference parse_txt restores.
    if (property.value) text += "=" + *property.value;
    if (text.size() > 255) {
      return fail(MdnsError{MdnsErrorKind::InvalidTxt, "TXT string longer than 255 bytes"});
    }
    out.txt.strings.push_back(std::move(text));
  }
  return out;
}

std::vector<TxtProperty> parse_txt(const std::vector<std::string>& strings) {
  std::vector<TxtProperty> out;
  for (const auto& s : strings) {
    if (s.empty() || s.front() == '=') continue;
    // Only the first '=' splits: "a=b=c" becomes key "a" with value "b=c".
    auto eq = s.find('=');
    if (eq == std::string::npos) {
      out.push_back(TxtProperty{s, std::nullopt});
    } else {
      out.push_back(TxtProperty{s.substr(0, eq), s.substr(eq + 1)});
    }
  }
  return out;
}

}  // namespace bf::mdns
