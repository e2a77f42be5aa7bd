/*
 * Turns file URIs into paths in stages: scheme, host and fragment are checked on the raw text, and
 * only then is the path percent-decoded. Decoding comes last so that an escaped character, such as
 * "%23" for "#", is never taken for a delimiter. The list version applies this to each URI in turn
 * and stops at the first failure.
 */
#include "platform/file_uri.h"

#include <cctype>

namespace bf {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, so bytes above 0x7F need the
    // cast.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // i is below size(), so the subtraction cannot wrap; a trailing "%4" leaves 2 and is refused.
    if (text.size() - i < 3) return std::nullopt;  // "%" needs two hex digits
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%C3" gives 12 * 16 + 3 = 195, a single byte; a multi-byte character takes several escapes.
    const char byte = static_cast<char>(hi * 16 + lo);
    // No file name can hold either; GLib refuses them as well.
    if (byte == '\0' || byte == '/') return std::nullopt;
    out.push_back(byte);
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> local_path_from_file_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size() || !equals_ignoring_case(uri.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && !equals_ignoring_case(host, "localhost")) return std::nullopt;
  // Keeps the slash, so the resulting path is absolute.
  const std::string_view encoded_path = rest.substr(slash);
  // A fragment cannot be part of a local path; GLib refuses such URIs too.
  if (encoded_path.find('#') != std::string_view::npos) return std::nullopt;
  auto decoded = percent_decode(encoded_path);
  if (!decoded) return std::nullopt;
  return std::filesystem::path(std::move(*decoded));
}

std::vector<std::filesystem::path> local_paths_from_uris(const std::vector<std::string>& uris) {
  std::vector<std::filesystem::path> paths;
  paths.reserve(uris.size());
  for (const auto& uri : uris) {
    auto path = local_path_from_file_uri(uri);
    // Drops the paths gathered so far; an empty input list gives the same empty result.
    if (!path) return {};
    paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace bf
