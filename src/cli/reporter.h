#pragma once
// What brackenfly-cli prints: every change between two engine snapshots, as human lines
// with a live progress bar on a terminal, one line per finished transfer into a pipe, one
// JSON object per line, or (quiet) nothing but a closing summary.
#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>

#include "manager/state/engine_state.h"

namespace bf::cli {

enum class OutputMode {
  Terminal,  // every event as a line, and a progress bar
  Lines,     // a line per finished transfer (and per received text), nothing else
  Json,      // one JSON object per event
  Quiet      // only the summary line
};

class Reporter {
 public:
  Reporter(std::ostream& out, OutputMode mode);

  void listening(std::uint16_t port);
  // Prints what changed from the last snapshot reported (everything, the first time).
  void report(const EngineSnapshot& snapshot);
  // Sizes of files this side sends, by shown name, for the transfer rate.
  void note_size(const std::string& name, std::uint64_t size) { sizes_[name] = size; }
  // Ends a progress bar line so the next output starts on a fresh line.
  void finish();
  // "sent N, received N, failed N": the transfers that ended since the first report.
  std::string summary() const;

 private:
  void emit_json(const std::string& line);
  void emit_line(const std::string& line);
  void report_peers(const EngineSnapshot& snapshot);
  void report_offers(const EngineSnapshot& snapshot);
  void report_texts(const EngineSnapshot& snapshot);
  void report_transfers(const EngineSnapshot& snapshot);
  void draw_progress(const TransferRecord& record);

  std::ostream& out_;
  OutputMode mode_;
  bool json_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t failed_ = 0;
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
