#pragma once
// What a program that ended without cleaning up (killed, crashed, power lost) leaves behind:
// hidden partial received files and temporary copies of its small configuration files.
#include <filesystem>

namespace bf {

// Removes those leftovers. Only the one program that owns these folders may call it: another
// program running on them right now would lose the receive it is writing.
void remove_leftover_files(const std::filesystem::path& config_dir,
                           const std::filesystem::path& received_dir);

}  // namespace bf
