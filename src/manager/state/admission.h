#pragma once
// Who may take a place in the connection table. Places are few and anybody on the network can
// ask for one, so no remote address may crowd out the others: each address has a share, the
// connections still waiting for their hello have a share, and a newcomer to a full table
// takes the place of the crowd's oldest rather than being shut out.
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

#include "manager/state/limits.h"
#include "platform/socket.h"

namespace bf {

// One connection of the table, as admission sees it.
struct AdmissionEntry {
  // Where an inbound connection comes from. Outbound connections (ours, dialed to a device
  // discovery or the user chose) have none: they take a place but are never counted against
  // an address nor displaced.
  std::optional<Ipv4Address> from;
  bool greeted = false;  // its hello has arrived
  std::chrono::steady_clock::time_point since;
};

struct AdmissionLimits {
  std::size_t connections = MAX_CONNECTIONS;
  std::size_t per_address = MAX_CONNECTIONS_PER_ADDRESS;
  std::size_t without_hello = MAX_CONNECTIONS_WITHOUT_HELLO;
};

struct AdmissionDecision {
  bool admit = false;
  // Index into the table of a connection to close first, to make room.
  std::optional<std::size_t> evict;
};

// For a connection just accepted from `from`:
// - an address that holds its share already is refused;
// - when the connections without a hello hold their share, or the table is full, a newcomer
//   (an address with no connection here) takes the place of the oldest connection of the
//   address that holds the most of them (of those without a hello, or of all); others are
//   refused. A full table whose every address holds one connection refuses newcomers too:
//   taking one device's only connection for another's would only trade places round and round.
AdmissionDecision decide_admission(std::span<const AdmissionEntry> table, Ipv4Address from,
                                   const AdmissionLimits& limits);

}  // namespace bf
