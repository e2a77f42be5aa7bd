#pragma once
// DNS messages as multicast DNS uses them (RFC 1035, RFC 6762 section 18): decoding that
// treats every byte as hostile, and encoding with name compression.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "mdns/dns_name.h"
#include "mdns/mdns_error.h"
#include "platform/result.h"

namespace bf::mdns {

namespace rr_type {
inline constexpr std::uint16_t A = 1;
inline constexpr std::uint16_t PTR = 12;
inline constexpr std::uint16_t TXT = 16;
inline constexpr std::uint16_t AAAA = 28;
inline constexpr std::uint16_t SRV = 33;
inline constexpr std::uint16_t NSEC = 47;
inline constexpr std::uint16_t ANY = 255;
}  // namespace rr_type

inline constexpr std::uint16_t CLASS_IN = 1;
inline constexpr std::uint16_t FLAG_RESPONSE = 0x8000;
inline constexpr std::uint16_t FLAG_AUTHORITATIVE = 0x0400;
inline constexpr std::uint16_t FLAG_TRUNCATED = 0x0200;
inline constexpr std::uint16_t FLAG_OPCODE_MASK = 0x7800;
inline constexpr std::uint16_t FLAG_RCODE_MASK = 0x000F;
// The largest message we accept or build (RFC 6762 section 17).
inline constexpr std::size_t MAX_MESSAGE_BYTES = 9000;
// mdns.h gives up after 16 compression pointers; a real name never needs more.
inline constexpr int MAX_POINTER_HOPS = 16;

struct PtrData {
  DnsName target;
  bool operator==(const PtrData&) const = default;
};
struct SrvData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  DnsName target;
  bool operator==(const SrvData&) const = default;
};
struct TxtData {
  std::vector<std::string> strings;  // each at most 255 bytes
  bool operator==(const TxtData&) const = default;
};
struct AData {
  std::array<std::uint8_t, 4> address{};
  bool operator==(const AData&) const = default;
};
struct RawData {  // every other type, kept as received
  std::vector<std::uint8_t> bytes;
  bool operator==(const RawData&) const = default;
};
using RecordData = std::variant<RawData, PtrData, SrvData, TxtData, AData>;

struct DnsQuestion {
  DnsName name;
  std::uint16_t type = rr_type::ANY;
  std::uint16_t qclass = CLASS_IN;  // without the unicast-response bit
  bool unicast_response = false;    // the top bit of the class (RFC 6762 section 5.4)
};

struct DnsRecord {
  DnsName name;
  std::uint16_t type = 0;
  std::uint16_t rclass = CLASS_IN;  // without the cache-flush bit
  bool cache_flush = false;         // the top bit of the class (RFC 6762 section 10.2)
  std::uint32_t ttl = 0;
  RecordData data;
};

struct DnsMessage {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authorities;
  std::vector<DnsRecord> additionals;

  bool is_response() const { return (flags & FLAG_RESPONSE) != 0; }
};

// Rejects, without reading outside `bytes`: truncated headers, names and records; counts
// larger than the message holds; compression pointers that do not point strictly backwards
// or that chain more than MAX_POINTER_HOPS times; names over 255 bytes; record data whose
// length disagrees with its type.
Result<DnsMessage, MdnsError> decode_message(std::span<const std::uint8_t> bytes);

// Compresses every name (owner names and the names inside PTR and SRV data). Fails on a
// name or TXT string beyond its limit, or a message larger than MAX_MESSAGE_BYTES.
Result<std::vector<std::uint8_t>, MdnsError> encode_message(const DnsMessage& message);

// The record data in uncompressed wire form with names lowercased: two records carry the
// same data exactly when these bytes are equal. Also orders records for probe tie-breaks.
std::vector<std::uint8_t> canonical_data(const DnsRecord& record);

}  // namespace bf::mdns
