#include "manager/state/admission.h"

#include <map>

namespace bf {

namespace {

// The inbound connections of each address among those `counts`, with the oldest of each.
struct AddressShare {
  std::size_t count = 0;
  std::size_t oldest = 0;  // index into the table
};

template <class Counts>
std::map<Ipv4Address, AddressShare> shares(std::span<const AdmissionEntry> table, Counts counts) {
  std::map<Ipv4Address, AddressShare> result;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const AdmissionEntry& entry = table[i];
    if (!entry.from || !counts(entry)) continue;
    AddressShare& share = result[*entry.from];
    if (share.count == 0 || entry.since < table[share.oldest].since) share.oldest = i;
    ++share.count;
  }
  return result;
}

// The oldest connection of the address that holds the most (of those the shares count); of
// two addresses holding as many, the one whose oldest came first. None when no address holds
// at least `at_least`.
std::optional<std::size_t> crowd_oldest(std::span<const AdmissionEntry> table,
                                        const std::map<Ipv4Address, AddressShare>& by_address,
                                        std::size_t at_least) {
  const AddressShare* crowd = nullptr;
  for (const auto& [address, share] : by_address) {
    if (crowd == nullptr || share.count > crowd->count ||
        (share.count == crowd->count && table[share.oldest].since < table[crowd->oldest].since)) {
      crowd = &share;
    }
  }
  if (crowd == nullptr || crowd->count < at_least) return std::nullopt;
  return crowd->oldest;
}

}  // namespace

AdmissionDecision decide_admission(std::span<const AdmissionEntry> table, Ipv4Address from,
                                   const AdmissionLimits& limits) {
  const auto all = shares(table, [](const AdmissionEntry&) { return true; });
  const auto own = all.find(from);
  const std::size_t from_count = own == all.end() ? 0 : own->second.count;
  if (from_count >= limits.per_address) return {};
  const bool newcomer = from_count == 0;

  const auto waiting = shares(table, [](const AdmissionEntry& e) { return !e.greeted; });
  std::size_t waiting_count = 0;
  for (const auto& [address, share] : waiting) waiting_count += share.count;
  if (waiting_count >= limits.without_hello) {
    // A connection without a hello is cheap to lose: the peer dials again, and a real one
    // greets at once.
    if (!newcomer) return {};
    auto evict = crowd_oldest(table, waiting, 1);
    if (!evict) return {};
    return {true, evict};
  }
  if (table.size() >= limits.connections) {
    if (!newcomer) return {};
    auto evict = crowd_oldest(table, all, 2);
    if (!evict) return {};
    return {true, evict};
  }
  return {true, std::nullopt};
}

}  // namespace bf
