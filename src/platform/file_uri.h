#pragma once
// file:// URIs, as the desktop's file chooser portal returns them, turned into local paths.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bf {

// The local path a file URI names: scheme "file", host empty or "localhost", percent-escapes
// decoded. Nothing for any other URI, a malformed escape, an escaped NUL or "/", or a
// fragment.
std::optional<std::filesystem::path> local_path_from_file_uri(std::string_view uri);

// All paths, in order, or none at all when any URI does not name a local file: sending only
// part of what the user picked would be worse than sending nothing.
std::vector<std::filesystem::path> local_paths_from_uris(const std::vector<std::string>& uris);

}  // namespace bf
