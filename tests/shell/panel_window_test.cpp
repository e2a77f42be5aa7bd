// The real program on a virtual X server: the panel window's state, its place on a
// 1920 x 1080 screen, and a screenshot for people to look at (panel_screenshot.png in the
// build folder). The program starts discovery, so it runs in a network namespace of its own
// that has nothing but a loopback interface.
#include <gtest/gtest.h>

#include <stb/stb_image.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "platform/desktop_test_support.h"
#include "platform/process.h"
#include "shell/private_network.h"
#include "ui/ui_texts.h"

namespace bf {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::PrivateNetwork;

// A command that cannot be run, exceeds ten seconds or exits with an error gives an empty string.
// Callers that poll can therefore treat failure as "not there yet".
std::string output_of(const std::vector<std::string>& argv) {
  auto run = run_and_capture(argv, 10s);
  return run && run->exit_status == 0 ? run->standard_output : "";
}

// The number after "label:" in xwininfo's report, or -1. (No std::regex here: g++ 12
// warns inside it under the sanitizers.)
int field(const std::string& text, const std::string& label) {
  const auto at = text.find(label + ":");
  if (at == std::string::npos) return -1;
  // The added 1 skips the colon. strtol then skips blanks and stops at the first character that is
  // not a digit, so "Width: 340" gives 340.
  return static_cast<int>(std::strtol(text.c_str() + at + label.size() + 1, nullptr, 10));
}

// The window id ("0x...") in xwininfo's report, or empty.
std::string window_id(const std::string& text) {
  const std::string label = "Window id: ";
  const auto at = text.find(label);
  if (at == std::string::npos) return {};
  const auto begin = at + label.size();
  // The id ends at the next space: `Window id: 0x400007 "Brackenfly"` gives 0x400007. When no
  // space follows, substr stops at the end of the text.
  return text.substr(begin, text.find(' ', begin) - begin);
}

TEST(PanelWindow, OnAVirtualScreenInAPrivateNetwork) {
#ifdef BF_PROGRAM
  // A build can name the program to test through BF_PROGRAM; otherwise the one in the build tree
  // is used.
  const std::string program = BF_PROGRAM;
#else
  const std::string program = BF_BINARY_DIR "/src/shell/brackenfly";
#endif
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  // A missing tool only skips the test, while a missing program below fails it.
  for (const char* tool : {"Xvfb", "xwininfo", "xprop", "convert", "ip"}) {
    if (test::find_program(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  }
  ASSERT_EQ(::access(program.c_str(), X_OK), 0) << program;

  test::TempDir dir;
  PrivateNetwork network("panel");
  ASSERT_TRUE(network.ok());
  // An empty home keeps the settings of whoever runs the test out of the result.
  std::filesystem::create_directories(dir.path() / "home");

  // With -displayfd 1 Xvfb picks a free display number and prints it once it accepts clients, so
  // reading that line also waits for the start. -noreset keeps the server from resetting when its
  // last client leaves, and -fbdir puts the screen's contents into a file in the temporary
  // directory.
  ChildProcess server(
      network.inside({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0",
                      "1920x1080x24", "-fbdir", dir.path().string()}));
  const auto number = server.read_line(20s);
  ASSERT_TRUE(number.has_value()) << "Xvfb did not start";
  // Xlib tries the abstract socket first, and those belong to the network namespace: every
  // X client of this test runs inside, where no other server can answer to the same number.
  const std::string display = ":" + *number;

  // The language is fixed, the accessibility bridge is switched off and the session bus address
  // leads nowhere, so the desktop the test is started from has no say. The program's output goes
  // to panel.log, which is quoted when no window appears.
  ChildProcess panel(network.inside({program}),
                     {{"DISPLAY", display},
                      {"HOME", (dir.path() / "home").string()},
                      {"XDG_CONFIG_HOME", (dir.path() / "home" / ".config").string()},
                      {"LANGUAGE", "zh_CN"},
                      {"NO_AT_BRIDGE", "1"},
                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}},
                     dir.path() / "panel.log");
  std::string info;
  // Until the window exists xwininfo fails and `info` is empty, so the search simply runs again.
  // The last report stays in `info` and serves the checks below.
  ASSERT_TRUE(test::eventually(
      [&] {
        info = output_of(network.inside({"xwininfo", "-display", display, "-name", "Brackenfly"}));
        return info.find("IsViewable") != std::string::npos;
      },
      60s))
      << "no Brackenfly window was mapped; the program said:\n"
      << test::read_file(dir.path() / "panel.log");

  // The expected left edge is 1920 - 340 - 16 = 1564, which leaves 16 pixels to the right of the
  // panel.
  EXPECT_EQ(field(info, "Absolute upper-left X"), 1920 - 340 - 16) << info;
  EXPECT_EQ(field(info, "Absolute upper-left Y"), 48) << info;
  EXPECT_EQ(field(info, "Width"), 340) << info;
  EXPECT_EQ(field(info, "Height"), 470) << info;

  const std::string id = window_id(info);
  // xprop needs this id, so the test stops here when there is none.
  ASSERT_EQ(id.rfind("0x", 0), 0u) << info;
  // This test starts no window manager, so the property shows what the program itself put on its
  // window.
  const std::string state =
      output_of(network.inside({"xprop", "-display", display, "-id", id, "_NET_WM_STATE"}));
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;

  // The panel draws at least twice a second; give it a few frames, then the framebuffer
  // file that Xvfb keeps is the screen as shown.
  const std::string framebuffer = "xwd:" + (dir.path() / "Xvfb_screen0").string();
  // The crop is "340x470+1564+48", the same place that was checked above. If the panel moves, both
  // have to change.
  const std::string crop = "340x470+" + std::to_string(1920 - 340 - 16) + "+48";
  const std::string screenshot = BF_BINARY_DIR "/panel_screenshot.png";
  std::string spread;
  EXPECT_TRUE(test::eventually(
      [&] {
        // The standard deviation runs from 0 to 1, and an area of one colour gives 0. An empty
        // answer from a failed convert also reads as 0, so it is tried again until the time is up.
        spread = output_of({"convert", framebuffer, "-crop", crop, "+repage", "-format",
                            "%[fx:standard_deviation]", "info:"});
        return std::strtod(spread.c_str(), nullptr) > 0.02;
      },
      20s))
      << "the panel's area stays blank (spread " << spread << ")";
  // convert reads the framebuffer file afresh, so the saved picture may show a later frame than
  // the one measured.
  auto saved =
      run_and_capture({"convert", framebuffer, "-crop", crop, "+repage", "png:" + screenshot}, 20s);
  EXPECT_TRUE(saved && saved->exit_status == 0);
  EXPECT_TRUE(std::filesystem::exists(screenshot));
}

// A scene picture and where its items were drawn, as the scene tool saved them.
struct ScenePicture {
  // Bounds in whole pixels, counted from the picture's top left corner.
  struct Box {
    int min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  };
  int width = 0;
  int height = 0;
  // Four bytes a pixel, rows from top to bottom with no padding; `at` computes its offsets from
  // this.
  std::vector<unsigned char> rgba;
  std::map<std::string, Box> items;
  std::vector<std::string> tooltips;

  // Returns false only when the picture cannot be decoded. A text file that cannot be opened
  // leaves `items` empty, which shows up as missing labels in the test.
  bool load(const std::filesystem::path& png, const std::filesystem::path& txt) {
    int channels = 0;
    // The final 4 asks for RGBA whatever the file holds, which the size computed below relies on.
    // The deleter frees the pixels however the function is left.
    std::unique_ptr<unsigned char, decltype(&stbi_image_free)> pixels(
        stbi_load(png.c_str(), &width, &height, &channels, 4), &stbi_image_free);
    if (!pixels) return false;
    rgba.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(width) * height * 4);
    std::ifstream in(txt);
    std::string line;
    while (std::getline(in, line)) {
      // rfind with position 0 matches only at the start of the line, and 8 is the length of
      // "tooltip ".
      if (line.rfind("tooltip ", 0) == 0) tooltips.push_back(line.substr(8));
      if (line.rfind("item ", 0) != 0) continue;
      // "item LABEL MIN_X MIN_Y MAX_X MAX_Y"; labels may hold spaces, so read from the end.
      std::string rest = line.substr(5);
      double numbers[4] = {};
      // For "##compose 14 60 326 90" the loop takes 90, 326, 60 and 14 in turn, cutting each off,
      // and "##compose" is left as the label.
      for (int i = 3; i >= 0; --i) {
        const auto space = rest.rfind(' ');
        numbers[i] = std::strtod(rest.c_str() + space + 1, nullptr);
        rest.erase(space);
      }
      // Outward to whole pixels.
      items[rest] = {static_cast<int>(numbers[0]), static_cast<int>(numbers[1]),
                     static_cast<int>(numbers[2] + 0.99), static_cast<int>(numbers[3] + 0.99)};
    }
    return true;
  }

  // Points at the red byte, with green, blue and alpha after it. The caller must keep x and y
  // inside the picture.
  const unsigned char* at(int x, int y) const {
    return &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
  }
  // Only pure white counts, so the softened edge of a letter is already a mark. Alpha is not
  // looked at, as the scene tool sets it to 255 throughout.
  bool is_panel_fill(int x, int y) const {
    const unsigned char* p = at(x, y);
    return p[0] == 255 && p[1] == 255 && p[2] == 255;
  }
  // Pixels inside [min, max) that are not the panel's white.
  int marked_pixels(int min_x, int min_y, int max_x, int max_y) const {
    int marked = 0;
    // The area is cut to the picture, so bounds outside it do no harm. A reversed or empty range
    // counts nothing: from 50 to 40 gives 0.
    for (int y = std::max(min_y, 0); y < std::min(max_y, height); ++y) {
      for (int x = std::max(min_x, 0); x < std::min(max_x, width); ++x) {
        if (!is_panel_fill(x, y)) ++marked;
      }
    }
    return marked;
  }
};

TEST(PanelScenes, ControlsShowAndLongNamesKeepToTheirRowsInBothLanguages) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  for (const char* tool : {"Xvfb", "ip"}) {
    if (test::find_program(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  }
  test::TempDir dir;
  PrivateNetwork network("scenes");
  ASSERT_TRUE(network.ok());
  // One server serves both languages. -noreset matters here because the scene tool for the first
  // language leaves before the second one connects.
  ChildProcess server(network.inside(
      {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "1024x768x24"}));
  const auto number = server.read_line(20s);
  ASSERT_TRUE(number.has_value()) << "Xvfb did not start";

  // The type is spelled out because the list holds plain C strings, while the body joins and
  // compares `language` as a std::string.
  for (const std::string language : {"zh_CN", "en_US"}) {
    SCOPED_TRACE(language);
    // Kept in the build folder for people to look at.
    const std::filesystem::path out = BF_BINARY_DIR "/panel_scenes/" + language;
    // The scene tool does not create its output directory.
    std::filesystem::create_directories(out);
    ChildProcess scenes(network.inside({BF_PANEL_SCENES, out.string()}),
                        {{"DISPLAY", ":" + *number}, {"LANGUAGE", language}},
                        dir.path() / "scenes.log");
    // The tool prints "done" only after every scene is saved, so from here on the files are
    // complete. If a scene fails it ends without that line, and the comparison fails.
    ASSERT_EQ(scenes.read_line(60s), std::optional<std::string>("done"))
        << test::read_file(dir.path() / "scenes.log");

    const auto scene = [&](const std::string& name) {
      ScenePicture picture;
      EXPECT_TRUE(picture.load(out / ("scene-" + name + ".png"), out / ("scene-" + name + ".txt")))
          << name;
      return picture;
    };
    // A missing label is reported and gives an empty box, so the remaining checks still run.
    const auto item = [](const ScenePicture& picture, const std::string& label) {
      const auto found = picture.items.find(label);
      EXPECT_NE(found, picture.items.end()) << label;
      return found == picture.items.end() ? ScenePicture::Box{} : found->second;
    };

    {
      SCOPED_TRACE("transfer");
      const ScenePicture picture = scene("transfer");
      const auto box = item(picture, "##compose");
      const int middle_y = (box.min_y + box.max_y) / 2;
      // The sample lies three pixels inside the right end at half height, where a field without
      // text shows its own fill.
      EXPECT_FALSE(picture.is_panel_fill(box.max_x - 3, middle_y)) << "text box field";
      // The top edge is sampled 20 pixels in from the right, away from the corner.
      EXPECT_FALSE(picture.is_panel_fill(box.max_x - 20, box.min_y)) << "text box border";
      const auto bar = item(picture, "progress##record-t1");
      const int bar_y = (bar.min_y + bar.max_y) / 2;
      // The scene sets the progress to 0.42, so a bar 300 pixels wide is filled for about 126 and
      // its right end shows the bare track.
      EXPECT_FALSE(picture.is_panel_fill(bar.max_x - 3, bar_y)) << "progress track";
      const unsigned char* filled = picture.at(bar.min_x + 3, bar_y);
      // Red, green and blue are nearly equal in white or grey, so a lead of more than 60 over both
      // others needs a clearly green pixel.
      EXPECT_GT(filled[1], filled[0] + 60) << "progress fill is green";
      EXPECT_GT(filled[1], filled[2] + 60) << "progress fill is green";
    }
    {
      SCOPED_TRACE("long-names");
      const ScenePicture picture = scene("long-names");
      // The strips checked under the names end at x = 326, 14 pixels short of the panel's right
      // edge.
      const int right = 340 - 14;
      struct Row {
        std::string name, column, below;  // below: the next item under the name
      };
      // The second peer has no item named below it, so only the gap beside its name is checked.
      const std::vector<Row> rows{
          {"name##peer-a", "state##peer-a", "name##peer-b"},
          {"name##peer-b", "state##peer-b", ""},
          {"name##record-r1", "state##record-r1", "打开##open-r1"},
          {"name##record-r2", "state##record-r2", "打开##open-r2"},
          {"name##record-r3", "state##record-r3", "打开##open-r3"},
      };
      for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto name = item(picture, row.name);
        const auto column = item(picture, row.column);
        EXPECT_LE(name.max_x, column.min_x);
        // Nothing of the name between it and its column, nor under it before the next item.
        EXPECT_EQ(picture.marked_pixels(name.max_x + 1, name.min_y, column.min_x - 1, name.max_y),
                  0);
        std::string below = row.below;
        // The visible text before "##" is part of the label and changes with the language:
        // "打开##open-r1" becomes "Open##open-r1". size() counts bytes, which is what substr needs.
        if (language == "en_US" && below.rfind("打开", 0) == 0) {
          below = "Open" + below.substr(std::string("打开").size());
        }
        if (!below.empty()) {
          const auto next = item(picture, below);
          // A name that wrapped to a second line would leave marks in this strip between its row
          // and the next item.
          EXPECT_EQ(picture.marked_pixels(name.min_x, name.max_y + 1, right, next.min_y - 1), 0);
        }
      }
    }
    {
      SCOPED_TRACE("settings");
      const ScenePicture picture = scene("settings");
      const auto window = item(picture, "###settings");
      const auto close_panel = item(picture, "✕##close-panel");
      EXPECT_GT(window.min_y, close_panel.max_y + 10) << "its × is well below the panel's ✕";
      // Together with the next two checks, this keeps the settings window within the panel at the
      // left, right and bottom.
      EXPECT_GE(window.min_x, 0);
      EXPECT_LE(window.max_x, 340);
      EXPECT_LE(window.max_y, 470);
    }
    {
      SCOPED_TRACE("failed-hovered");
      const ScenePicture picture = scene("failed-hovered");
      // Comparing the whole list also proves that no second tooltip was shown. The reason is the
      // same in both languages, as the scene supplies it ready-made.
      EXPECT_EQ(picture.tooltips, std::vector<std::string>{"连接已断开：Connection reset by peer"});
    }
    {
      SCOPED_TRACE("nobody-found");
      const ScenePicture picture = scene("nobody-found");
      const auto& pair = texts::NOBODY_FOUND_HINT;
      // The hint has no separate id, so its label is the translated text itself and has to be
      // chosen by language.
      const auto hint = item(picture, std::string(language == "zh_CN" ? pair.zh : pair.en));
      const auto close = item(picture, "✕##clear-status");
      EXPECT_LT(hint.max_x, close.min_x) << "the hint wraps before its ✕";
    }
    for (const char* name : {"offer-and-text", "close-hovered", "no-chooser", "nobody-found"}) {
      const ScenePicture picture = scene(name);
      // The dark corners outside the rounded panel count as marked too, so a limit of zero would
      // prove nothing. The whole picture has 340 x 470 = 159800 pixels.
      EXPECT_GT(picture.marked_pixels(0, 0, 340, 470), 1000) << name << " is blank";
    }
  }
}

// What the desktop sees of the window: its class, which the launcher's StartupWMClass names so
// the menu entry and the running window are one application, and its icon.
TEST(PanelWindow, CarriesTheLaunchersClassAndTheParachuteIcon) {
#ifdef BF_PROGRAM
  const std::string program = BF_PROGRAM;
#else
  const std::string program = BF_BINARY_DIR "/src/shell/brackenfly";
#endif
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  // convert is not needed here, since this test reads window properties and no pixels.
  for (const char* tool : {"Xvfb", "xwininfo", "xprop", "ip"}) {
    if (test::find_program(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  }
  ASSERT_EQ(::access(program.c_str(), X_OK), 0) << program;

  test::TempDir dir;
  PrivateNetwork network("panel-icon");
  ASSERT_TRUE(network.ok());
  std::filesystem::create_directories(dir.path() / "home");
  ChildProcess server(network.inside(
      {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x800x24"}));
  const auto number = server.read_line(20s);
  ASSERT_TRUE(number.has_value()) << "Xvfb did not start";
  const std::string display = ":" + *number;
  ChildProcess panel(network.inside({program}),
                     {{"DISPLAY", display},
                      {"HOME", (dir.path() / "home").string()},
                      {"XDG_CONFIG_HOME", (dir.path() / "home" / ".config").string()},
                      {"NO_AT_BRIDGE", "1"},
                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}},
                     dir.path() / "panel.log");
  std::string info;
  ASSERT_TRUE(test::eventually(
      [&] {
        info = output_of(network.inside({"xwininfo", "-display", display, "-name", "Brackenfly"}));
        return info.find("IsViewable") != std::string::npos;
      },
      60s))
      << test::read_file(dir.path() / "panel.log");
  const std::string id = window_id(info);
  ASSERT_EQ(id.rfind("0x", 0), 0u) << info;
  // Returns xprop's full answer, or an empty string when it fails, so a failed call also fails the
  // comparisons below.
  auto property = [&](const char* name) {
    return output_of(network.inside({"xprop", "-display", display, "-id", id, name}));
  };

  const std::string launcher = test::read_file(BF_SOURCE_DIR "/packaging/brackenfly.desktop");
  // The line breaks on both sides make the whole line match, so a longer class name that merely
  // starts with Brackenfly would not pass.
  EXPECT_NE(launcher.find("\nStartupWMClass=Brackenfly\n"), std::string::npos);
  // WM_CLASS holds the instance name first and the class second. The second must equal the
  // launcher's StartupWMClass for the desktop to join the two.
  EXPECT_EQ(property("WM_CLASS"), "WM_CLASS(STRING) = \"brackenfly\", \"Brackenfly\"\n");

  const std::string icon = property("_NET_WM_ICON");
  // xprop prints a heading with the size for each image in the property, and these headings are
  // what is searched for. The images themselves make the answer long, so a failure shows only its
  // first 300 characters.
  for (const char* size : {"Icon (16 x 16)", "Icon (48 x 48)", "Icon (128 x 128)"}) {
    EXPECT_NE(icon.find(size), std::string::npos) << size << " missing in:\n"
                                                  << icon.substr(0, 300);
  }
}

}  // namespace
}  // namespace bf
