#pragma once
// Paths from and to UTF-8 text, the encoding of every name on the wire, in the history and
// on the command line. A std::filesystem::path made from a plain std::string does not read
// it as UTF-8 on Windows, which mangles every name outside ASCII (Chinese, for one); these
// keep every name intact on both systems.
#include <filesystem>
#include <string>
#include <string_view>

namespace bf {

std::filesystem::path path_from_utf8(std::string_view text);
// On Linux a name that is not valid UTF-8 keeps its bytes; on Windows a lone surrogate
// becomes U+FFFD.
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace bf
