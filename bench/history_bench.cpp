// The history file is rewritten after every 64 KiB data chunk of every transfer, so its cost
// is part of the cost of each chunk.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "manager/state/history.h"

namespace {

namespace fs = std::filesystem;

std::vector<bf::TransferRecord> full_history() {
  std::vector<bf::TransferRecord> records;
  for (std::size_t i = 0; i < bf::MAX_TRANSFERS; ++i) {
    bf::TransferRecord r;
    r.id = "3fa85f64-5717-4562-b3fc-2c963f66a" + std::to_string(100 + i);
    r.name = "IMG_" + std::to_string(2000 + i) + " 假期照片.HEIC";
    r.peer_name = "Office-PC";
    r.direction = i % 2 ? "SENDING" : "RECEIVING";
    r.progress = i == 0 ? 0.4372 : 1.0;
    r.state = i == 0 ? "TRANSFERRING" : "COMPLETED";
    r.started_at = 1'765'000'000'000 + static_cast<std::int64_t>(i) * 1000;
    r.group_id = "g-" + std::to_string(i / 2);
    r.location_path = "/home/user/Downloads/Brackenfly/IMG_" + std::to_string(2000 + i) + ".HEIC";
    r.location_mime_type = "image/heic";
    records.push_back(std::move(r));
  }
  return records;
}

void BM_SerializeHistory(benchmark::State& state) {
  auto records = full_history();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = bf::serialize_history(records);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SerializeHistory);

// What one data chunk pays: serialize 50 records, write a temporary file, rename it over.
void BM_SaveHistory(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "bf-history-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  bf::EngineState engine;
  engine.config_dir = pattern;
  engine.transfers = full_history();
  for (auto _ : state) {
    bf::save_history(engine);
  }
  std::error_code ignored;
  fs::remove_all(engine.config_dir, ignored);
}
BENCHMARK(BM_SaveHistory)->Unit(benchmark::kMicrosecond);

}  // namespace
