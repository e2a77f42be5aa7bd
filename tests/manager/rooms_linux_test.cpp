// Checked in the Linux build alone: it reads the source tree, which a Windows test run under
// Wine need not see.
// The engine's rooms are ordered: a file includes only from its own room and the rooms before
// it, so a newcomer can read them bottom up.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace bf::test {
namespace {

constexpr std::array<std::string_view, 5> ROOMS{"state", "connections", "peers", "transfers",
                                                "engine"};

std::ptrdiff_t rank_of(std::string_view room) {
  auto it = std::find(ROOMS.begin(), ROOMS.end(), room);
  return it == ROOMS.end() ? -1 : it - ROOMS.begin();
}

TEST(EngineRooms, NoFileIncludesFromARoomAfterItsOwn) {
  const std::filesystem::path manager = std::filesystem::path(BF_SOURCE_DIR) / "src" / "manager";
  constexpr std::string_view PREFIX = "#include \"manager/";
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(manager)) {
    if (!entry.is_regular_file()) continue;
    const auto extension = entry.path().extension();
    if (extension != ".h" && extension != ".cpp") continue;
    const std::string room = entry.path().parent_path().filename().string();
    const auto own = rank_of(room);
    EXPECT_GE(own, 0) << entry.path() << " lies outside the rooms";
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with(PREFIX)) continue;
      const std::string_view rest = std::string_view(line).substr(PREFIX.size());
      const std::string_view included = rest.substr(0, rest.find('/'));
      const auto rank = rank_of(included);
      EXPECT_GE(rank, 0) << entry.path() << ": " << line;
      EXPECT_LE(rank, own) << entry.path() << " includes upward: " << line;
    }
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace bf::test
