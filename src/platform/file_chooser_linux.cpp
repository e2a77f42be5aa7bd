#include <string_view>

#include "platform/desktop.h"
#include "platform/file_uri.h"
#include "platform/portal_file_chooser.h"
#include "platform/process.h"

namespace bf {
namespace {

using Paths = std::vector<std::filesystem::path>;

// What a dialog tool printed, without the one line feed it ends with.
std::string_view without_final_newline(std::string_view out) {
  if (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  return out;
}

// zenity joins the chosen paths with the separator we give it. Any byte but "/" and NUL may
// occur in a file name (a line feed or 0x1F included), so no such separator is safe. We use
// "/" itself: every path it prints is absolute and canonical, so the joints are exactly the
// places where "//" occurs, which no canonical path contains.
Paths paths_from_zenity(std::string_view out) {
  out = without_final_newline(out);
  if (out.empty() || out.front() != '/') return {};
  Paths paths;
  std::size_t start = 0;
  for (;;) {
    const std::size_t joint = out.find("//", start);
    const std::string_view piece =
        out.substr(start, joint == std::string_view::npos ? std::string_view::npos : joint - start);
    if (piece.empty()) return {};
    paths.emplace_back(start == 0 ? std::string(piece) : "/" + std::string(piece));
    if (joint == std::string_view::npos) break;
    start = joint + 2;
  }
  return paths;
}

// kdialog has no separator of our choosing: one path per line. A name holding a line feed is
// ambiguous there; a line that is not an absolute path discards the whole result.
Paths paths_from_kdialog(std::string_view out) {
  out = without_final_newline(out);
  Paths paths;
  while (!out.empty()) {
    const std::size_t end = out.find('\n');
    const std::string_view line = out.substr(0, end);
    if (line.empty() || line.front() != '/') return {};
    paths.emplace_back(std::string(line));
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
  return paths;
}

// Runs one dialog tool. Nothing when it could not be started, so the next one is tried;
// otherwise what the user picked (empty on cancel, exit status 1, or any failure).
std::optional<Paths> run_dialog_tool(const std::vector<std::string>& argv,
                                     Paths (*parse)(std::string_view)) {
  auto run = run_and_capture(argv, std::nullopt);  // the user takes as long as they like
  if (!run) {
    if (run.error() == RunError::not_started) return std::nullopt;
    return Paths{};
  }
  if (run->exit_status != 0) return Paths{};
  return parse(run->standard_output);
}

}  // namespace

std::optional<Paths> choose_files() {
  if (auto uris = portal_open_files()) return local_paths_from_uris(*uris);
  if (auto picked = run_dialog_tool({"zenity", "--file-selection", "--multiple", "--separator=/"},
                                    paths_from_zenity)) {
    return std::move(*picked);
  }
  if (auto picked =
          run_dialog_tool({"kdialog", "--getopenfilename", "--multiple", "--separate-output"},
                          paths_from_kdialog)) {
    return std::move(*picked);
  }
  return std::nullopt;
}

}  // namespace bf
