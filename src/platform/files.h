#pragma once
// Whole-file reads and crash-safe whole-file replacement for the small files the program
// keeps in its configuration folder.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/io_error.h"
#include "platform/result.h"

namespace bf {

// The file's bytes, unchanged.
Result<std::string, IoError> read_file(const std::filesystem::path& path);

enum class Durability {
  // The rename is atomic; the data may still be in the page cache when this returns. ext4
  // (auto_da_alloc) writes a file that replaces another by rename before the rename itself.
  Atomic,
  // As Atomic, and the data is on the storage device before the rename.
  Synced,
};

// Writes `content` to a new temporary file beside `path` and renames it over `path`, so a
// reader (or a crash) sees either the old content or the new one, never a mix. On failure
// the temporary file is removed and `path` is untouched.
Result<void, IoError> replace_file(const std::filesystem::path& path, std::string_view content,
                                   Durability durability);

// As replace_file(…, Durability::Synced), for secrets: the temporary file is created readable
// and writable by the current user alone (Linux: mode 0600; Windows: a protected DACL granting
// only the current user), so the content is never readable by others, not even for a moment,
// and the file keeps that protection after the rename.
Result<void, IoError> replace_private_file(const std::filesystem::path& path,
                                           std::string_view content);

// Renames `from` to `to` unless something already exists at `to` (EEXIST then); never
// replaces anything, also when another process creates `to` at the same moment. Synced: the
// new name is on the storage device when this returns (the folder is synced after the rename;
// a failure of that sync is not reported, the rename itself has happened).
Result<void, IoError> rename_no_replace(const std::filesystem::path& from,
                                        const std::filesystem::path& to, Durability durability);

// Whether anything (a file, a folder, a dangling link) exists at `path`.
bool entry_exists(const std::filesystem::path& path);

}  // namespace bf
