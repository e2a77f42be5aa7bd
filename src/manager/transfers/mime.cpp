/*
 * Lowercases what follows the last dot of a name and scans a small fixed table for it, so
 * "IMG.HEIC" gives "image/heic".
 */
#include "manager/transfers/mime.h"

#include <array>
#include <utility>

namespace bf {

std::string mime_type_for_name(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> TABLE{{
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      // Phones send HEIF stills as heic; one type keeps both extensions opening alike.
      {"heic", "image/heic"},
      {"heif", "image/heic"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"m4v", "video/x-m4v"},
      {"3gp", "video/3gpp"},
  }};
  constexpr std::string_view FALLBACK = "application/octet-stream";
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(FALLBACK);
  // A dot at the very end leaves an empty string here, which matches no row.
  std::string extension(name.substr(dot + 1));
  // Only ASCII letters are folded, by hand, so the result does not depend on the locale.
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [ext, mime] : TABLE) {
    if (ext == extension) return std::string(mime);
  }
  return std::string(FALLBACK);
}

}  // namespace bf
