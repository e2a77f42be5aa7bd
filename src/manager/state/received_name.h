#pragma once
// Names for received files: whatever a peer proposes becomes one plain file name inside the
// received-files folder, never the folder itself, its parent, or a path elsewhere.
#include <cstddef>
#include <string>
#include <string_view>

namespace bf {

// Longest file name most Linux file systems store, in bytes.
inline constexpr std::size_t MAX_FILE_NAME_BYTES = 255;

// The same safe name on every system, so a file keeps its name whichever side receives it:
// the characters Windows forbids in names (<>:"/\|?*) and the control characters
// U+0000–U+001F and U+007F become "_"; white space is trimmed at both ends, then trailing dots
// and spaces go (Windows drops them, so "a." would open "a"); nothing left becomes
// "received-file". A name whose part before the first dot is a Windows device name (CON, PRN,
// AUX, NUL, COM1–COM9, LPT1–LPT9, in any case) gets "_" after that part ("con.txt" ->
// "con_.txt"): Windows would otherwise write the file to the device. A name that begins as a
// partial file's name does (".brackenfly-") begins with "_" instead of its dot
// (".brackenfly-x.part" -> "_brackenfly-x.part"), so no start-up takes it for a leftover.
std::string sanitize_received_name(std::string_view name);

// Candidate `n` for a sanitized name: n = 0 is the name itself, n >= 1 inserts "-n" before
// the extension (a.txt, a-1.txt, a-2.txt; README-1; .env-1). Names longer than the file
// system allows are shortened in the stem, on a UTF-8 character boundary, keeping the
// extension. No candidate begins as a partial file's name does: ".brackenfly.part" is followed
// by "_brackenfly-1.part", not ".brackenfly-1.part".
std::string received_name_candidate(std::string_view sanitized, unsigned n);

// A receive is written under a hidden name of its own in the received-files folder and
// renamed to its final name only once it is complete and synced, so a file under a final
// name is always whole. `record_id` is the receive's fresh UUID.
std::string partial_file_name(std::string_view record_id);
// Names of that form, left behind by a program that was killed mid-receive.
bool is_partial_file_name(std::string_view name);

}  // namespace bf
