#pragma once
// MIME types derived from a file name, for offers, fileStart messages and received files.
#include <string>
#include <string_view>

namespace bf {

// By the text after the last "." (case-insensitive); "application/octet-stream" for anything
// not in the table, for no dot and for an empty extension.
std::string mime_type_for_name(std::string_view name);

}  // namespace bf
