#pragma once
// What brackenfly-cli prints: every change between two engine snapshots, as human lines
// (with a live progress bar on a terminal) or as one JSON object per line.
#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>

#include "manager/engine_state.h"

namespace bf::cli {

class Reporter {
 public:
  Reporter(std::ostream& out, bool json, bool terminal);

  void listening(std::uint16_t port);
  // Prints what changed from the last snapshot reported (everything, the first time).
  void report(const EngineSnapshot& snapshot);
  // Sizes of files this side sends, by shown name, for the transfer rate.
  void note_size(const std::string& name, std::uint64_t size) { sizes_[name] = size; }
  // Ends a progress bar line so the next output starts on a fresh line.
  void finish();

 private:
  void emit_json(const std::string& line);
  void emit_line(const std::string& line);
  void report_peers(const EngineSnapshot& snapshot);
  void report_offers(const EngineSnapshot& snapshot);
  void report_texts(const EngineSnapshot& snapshot);
  void report_transfers(const EngineSnapshot& snapshot);
  void draw_progress(const TransferRecord& record);

  std::ostream& out_;
  bool json_;
  bool terminal_;
  bool bar_open_ = false;
  bool first_ = true;
  EngineSnapshot last_;
  std::map<std::string, std::uint64_t> sizes_;
  struct RateSample {
    std::chrono::steady_clock::time_point started;
    double first_progress = 0.0;
  };
  std::map<std::string, RateSample> rates_;
};

std::string format_size(std::uint64_t bytes);

}  // namespace bf::cli
