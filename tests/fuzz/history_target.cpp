#include <string_view>

#include "fuzz/fuzz_targets.h"
#include "manager/state/history.h"

namespace bf::fuzz {

// The file's text as load_history reads it (the file itself is left out: a read per input
// would only slow the fuzzer down).
int history(const std::uint8_t* data, std::size_t size) {
  constexpr std::int64_t NOW = 1'700'000'000'000;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto records = parse_history(text, NOW);
  if (records.size() > MAX_TRANSFERS) property_failed("more records than the list holds");
  // What was loaded is written back at the next change and loaded at the next start: the
  // records must survive that unchanged.
  if (parse_history(serialize_history(records), NOW) != records) {
    property_failed("saved records load differently");
  }
  return 0;
}

}  // namespace bf::fuzz
