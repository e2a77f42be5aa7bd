// Who gets a place in the connection table, decided over small tables.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "manager/state/admission.h"
#include "manager/state/descriptor_budget.h"

namespace bf {
namespace {

using namespace std::chrono_literals;

constexpr Ipv4Address A{10, 0, 0, 1};
constexpr Ipv4Address B{10, 0, 0, 2};
constexpr Ipv4Address C{10, 0, 0, 3};
// Appears in no table below, so a connection from it is the first of its address.
constexpr Ipv4Address NEW{10, 0, 0, 9};

// A fixed instant instead of now(), so the entries have the same ages on each run.
const auto T0 = std::chrono::steady_clock::time_point{} + 1h;

// `count` connections from `from`, let in one second apart from `first` on.
std::vector<AdmissionEntry> from(std::optional<Ipv4Address> address, std::size_t count,
                                 bool greeted, std::chrono::seconds first) {
  std::vector<AdmissionEntry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    // from(B, 2, false, 1s) gives entries at T0 + 1 s and T0 + 2 s. An entry without an address
    // stands for a connection dialled from this side.
    entries.push_back({address, greeted, T0 + first + std::chrono::seconds(i)});
  }
  return entries;
}

// Keeps the parts in the order given, which fixes the indices the expected evictions refer to. Age
// comes from the entries' times, so an older entry may stand behind a younger one.
std::vector<AdmissionEntry> join(std::initializer_list<std::vector<AdmissionEntry>> parts) {
  std::vector<AdmissionEntry> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// An address already in the table is refused once a shared limit is reached, even below its own
// share. Only an address new to the table may displace an entry.
TEST(Admission, EachAddressAndTheConnectionsWithoutHelloKeepToTheirShare) {
  // Small limits, the same rules: 6 places, 2 per address, 3 without a hello.
  const AdmissionLimits limits{6, 2, 3};
  struct Case {
    const char* name;
    std::vector<AdmissionEntry> table;
    Ipv4Address newcomer;
    bool admit;
    // Index into `table` of the connection that gives way, or nullopt when none does.
    std::optional<std::size_t> evict;
  };
  // In the first newcomer case C has waited since 0 s and B since 1 s and 2 s. C is older, but B
  // has more waiting, so B's first entry, index 1, goes. With three crowds of two, C came first,
  // at 0 s, and its entries are at 4 and 5, so 4 goes. A connection still without a hello can lose
  // its address's only place; a greeted one in a full table cannot.
  const Case cases[] = {
      {"empty table", {}, A, true, std::nullopt},
      {"address below its share", from(A, 1, true, 0s), A, true, std::nullopt},
      {"address at its share, greeted or not", join({from(A, 1, true, 0s), from(A, 1, false, 1s)}),
       A, false, std::nullopt},
      {"outbound connections count for no address",
       join({from(std::nullopt, 2, false, 0s), from(A, 1, true, 5s)}), A, true, std::nullopt},
      {"without-hello share full: a known address is refused",
       join({from(A, 1, true, 0s), from(B, 2, false, 1s), from(C, 1, false, 3s)}), A, false,
       std::nullopt},
      {"without-hello share full: a newcomer takes the oldest place of the largest crowd",
       join({from(C, 1, false, 0s), from(B, 2, false, 1s), from(A, 1, true, 3s)}), NEW, true, 1u},
      {"without-hello share full of single connections: the oldest gives way",
       join({from(C, 1, false, 2s), from(B, 1, false, 1s), from(A, 1, false, 3s)}), NEW, true, 1u},
      {"greeted connections are not counted as waiting",
       join({from(A, 2, true, 0s), from(B, 2, true, 2s), from(C, 1, false, 4s)}), NEW, true,
       std::nullopt},
      {"full table: a newcomer takes the oldest place of the address holding the most",
       join({from(A, 1, true, 0s), from(B, 2, true, 1s), from(C, 2, true, 3s),
             from(std::nullopt, 1, true, 5s)}),
       NEW, true, 1u},
      {"full table: of two crowds as large, the one that came first gives way",
       join({from(A, 2, true, 4s), from(B, 2, true, 2s), from(C, 2, true, 0s)}), NEW, true, 4u},
      {"full table: a known address is refused",
       join({from(A, 1, true, 0s), from(B, 2, true, 1s), from(C, 2, true, 3s),
             from(std::nullopt, 1, true, 5s)}),
       A, false, std::nullopt},
      {"full table of single connections: nobody's only place is taken",
       join({from(A, 1, true, 0s), from(B, 1, true, 1s), from(C, 1, true, 2s),
             from(std::nullopt, 3, true, 3s)}),
       NEW, false, std::nullopt},
      {"our own dials are never displaced",
       join({from(std::nullopt, 5, true, 0s), from(A, 1, true, 9s)}), NEW, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdmissionDecision decision = decide_admission(c.table, c.newcomer, limits);
    // Both halves are compared because a refusal must not name an entry to drop, while an
    // admission may do without one.
    EXPECT_EQ(decision.admit, c.admit);
    EXPECT_EQ(decision.evict, c.evict);
  }
}

TEST(Admission, ThePlacesLeaveRoomForFiveHundredAndTwelveGreetedDevices) {
  std::vector<AdmissionEntry> table;
  for (std::size_t i = 0; i < 511; ++i) {
    // Dividing by 250 keeps the addresses distinct and the last byte within 1 to 250: i = 510
    // gives 10.1.2.11. With one connection per address, no address comes near its share.
    table.push_back({Ipv4Address{10, 1, static_cast<std::uint8_t>(i / 250),
                                 static_cast<std::uint8_t>(i % 250 + 1)},
                     true, T0});
  }
  // All but one of the places for connections still waiting for their hello are taken, each
  // from an address of its own.
  for (std::size_t i = 0; i + 1 < MAX_CONNECTIONS_WITHOUT_HELLO; ++i) {
    table.push_back({Ipv4Address{10, 2, 0, static_cast<std::uint8_t>(i + 1)}, false, T0});
  }
  // The empty braces select the default limits. The newcomer has not greeted yet either, so it
  // needs the last waiting place as well as a place in the table, and must get both without
  // displacing anyone.
  AdmissionDecision decision = decide_admission(table, Ipv4Address{10, 3, 0, 1}, {});
  EXPECT_TRUE(decision.admit) << "the 512th device, while 31 others are still greeting";
  EXPECT_FALSE(decision.evict);
}

TEST(DescriptorBudget, AFullTableAtItsFileLimitStaysWithinTheDescriptors) {
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t files;
  };
  // A missing or very large limit gives the full allowance, so the result is capped above. At 1024
  // and 40 it stops at 1, so that a connection can still receive a file.
  const Case cases[] = {
      {std::nullopt, MAX_INCOMING_FILES_PER_CONNECTION},  // no such limit
      {1048576, MAX_INCOMING_FILES_PER_CONNECTION},
      {8192, 11},
      {1024, 1},  // the connections alone nearly use it up: one file each still
      {40, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "none");
    const std::size_t files = incoming_files_per_connection(c.limit, MAX_CONNECTIONS);
    EXPECT_EQ(files, c.files);
    // One file each is granted even where the sum cannot fit, as at a limit of 40, so the bound is
    // checked only above that minimum.
    if (c.limit && files > 1) {
      // Each connection is charged for its files and its own descriptors, while the reserve is
      // counted once for the whole table.
      EXPECT_LE(MAX_CONNECTIONS * (files + DESCRIPTORS_PER_CONNECTION) + RESERVED_DESCRIPTORS,
                *c.limit);
    }
  }
}

}  // namespace
}  // namespace bf
