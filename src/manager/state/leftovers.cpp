/*
 * Deletes files that an interrupted run left in the received-files and configuration folders. One
 * directory walk serves both, with a name test passed in for each; errors are swallowed, so a file
 * that cannot be deleted stays.
 */
#include "manager/state/leftovers.h"

#include <string>
#include <string_view>
#include <system_error>

#include "manager/state/history.h"
#include "manager/state/received_name.h"

namespace bf {

namespace {

// replace_file's temporary copies: "." + the file's name + "." + pid-counter + ".tmp".
bool is_temporary_copy(std::string_view name) {
  return name.starts_with("." + std::string(HISTORY_FILE_NAME) + ".") && name.ends_with(".tmp");
}

template <class Matches>
void remove_matching(const std::filesystem::path& folder, Matches matches) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  // A folder that is missing or cannot be opened has nothing to clean.
  if (error) return;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    std::error_code type_error;
    // A matching name is not enough: a directory that carries one is left alone, as is an entry
    // whose type cannot be read.
    if (!matches(name) || !entry.is_regular_file(type_error)) continue;
    std::error_code ignored;
    std::filesystem::remove(entry.path(), ignored);
  }
}

}  // namespace

void remove_leftover_files(const std::filesystem::path& config_dir,
                           const std::filesystem::path& received_dir) {
  remove_matching(received_dir, [](std::string_view name) { return is_partial_file_name(name); });
  remove_matching(config_dir, [](std::string_view name) { return is_temporary_copy(name); });
}

}  // namespace bf
