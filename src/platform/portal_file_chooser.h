#pragma once
// The xdg-desktop-portal FileChooser, reached over the session bus.
#include <optional>
#include <string>
#include <vector>

namespace bf {

// Asks the portal for several files and blocks until its Response arrives. Nothing when no
// portal answers (no session bus, or the call fails): the caller then tries the dialog tools.
// Once the portal has taken the request the answer is final: the URIs picked, or an empty
// list on cancel, on any failure and when the portal goes away without answering.
std::optional<std::vector<std::string>> portal_open_files();

}  // namespace bf
