// Received names are made safe by one rule on every system, so a file sent to a Linux and a
// Windows machine lands under the same name on both, and never opens a Windows device.
#include "manager/state/received_name.h"

#include <gtest/gtest.h>

#include <string>

namespace bf {
namespace {

TEST(ReceivedName, NamesThatWindowsCannotHoldBecomeSafeOnEverySystem) {
  struct Case {
    std::string proposed;
    std::string safe;
  };
  const Case cases[] = {
      // Device names, with and without extensions, in any case.
      {"CON", "CON_"},
      {"con.txt", "con_.txt"},
      {"Nul.tar.gz", "Nul_.tar.gz"},
      {"prn", "prn_"},
      {"aux.json", "aux_.json"},
      {"COM1", "COM1_"},
      {"lpt9.log", "lpt9_.log"},
      {"con .txt", "con_ .txt"},
      {"nul...", "nul_"},
      // Near misses stay as they are.
      {"COM0", "COM0"},
      {"LPT10", "LPT10"},
      {"console.txt", "console.txt"},
      {"icon.png", "icon.png"},
      {".con", ".con"},
      {"my con.txt", "my con.txt"},
      // Characters Windows forbids.
      {"a<b>c.txt", "a_b_c.txt"},
      {"say \"hi\"?.md", "say _hi__.md"},
      {"x|y*z.bin", "x_y_z.bin"},
      {"C:\\temp\\f", "C__temp_f"},
      // Trailing dots and spaces go; leading ones stay.
      {"report.", "report"},
      {"report. . ", "report"},
      {"...", "received-file"},
      {". .", "received-file"},
      {"..hidden", "..hidden"},
      {"字.txt", "字.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proposed);
    EXPECT_EQ(sanitize_received_name(c.proposed), c.safe);
  }
}

// The next start removes partial files as leftovers: no received name, nor any numbered
// candidate of it, may look like one.
TEST(ReceivedName, NamesThatLookLikeAPartialFileAreChanged) {
  struct Case {
    std::string proposed;
    std::string safe;
  };
  const Case cases[] = {
      {".brackenfly-x.part", "_brackenfly-x.part"},
      {"  .brackenfly-0b7c2a2e.part  ", "_brackenfly-0b7c2a2e.part"},
      {".brackenfly-", "_brackenfly-"},
      {".brackenfly-x", "_brackenfly-x"},
      // Near misses stay as they are.
      {".brackenfly.part", ".brackenfly.part"},  // its numbered candidates are changed
      {".brackenfly", ".brackenfly"},
      {"brackenfly-x.part", "brackenfly-x.part"},
      {"..brackenfly-x.part", "..brackenfly-x.part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proposed);
    std::string safe = sanitize_received_name(c.proposed);
    EXPECT_EQ(safe, c.safe);
    for (unsigned n : {0u, 1u, 2u}) {
      EXPECT_FALSE(is_partial_file_name(received_name_candidate(safe, n))) << n;
    }
  }
}

TEST(ReceivedName, NumberedCandidatesThatWouldLookLikeAPartialFileAreChanged) {
  EXPECT_EQ(received_name_candidate(".brackenfly.part", 1), "_brackenfly-1.part");
  EXPECT_EQ(received_name_candidate(".brackenfly", 2), "_brackenfly-2");
  EXPECT_EQ(received_name_candidate(".brackenfly.part", 0), ".brackenfly.part");
}

TEST(ReceivedName, NumberedCandidatesOfADeviceNameStaySafe) {
  std::string safe = sanitize_received_name("con.txt");
  EXPECT_EQ(received_name_candidate(safe, 1), "con_-1.txt");
  EXPECT_EQ(received_name_candidate(sanitize_received_name("NUL"), 2), "NUL_-2");
}

}  // namespace
}  // namespace bf
