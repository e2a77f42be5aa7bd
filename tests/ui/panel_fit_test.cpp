// Long names are cut to their row with "…" and shown whole in a tooltip; controls the user
// must find stay visible and reachable (settings window, gear, file chooser feedback).
#include <gtest/gtest.h>

#include <cfloat>

#include "panel_harness.h"
#include "platform/desktop_test_support.h"
#include "ui/fit_text.h"
#include "ui/panel_sections.h"
#include "ui/utf8.h"

namespace bf::testing {
namespace {

// One character but three bytes in UTF-8, so ELLIPSIS.size() is 3 and strips the whole mark from a
// cut text.
constexpr std::string_view ELLIPSIS = "…";

// Measures at the font's own size with no wrap width, so the result is the width of a single
// unbroken line. The end pointer is passed because a string_view need not end in a null byte.
float width_of(const ImFont& font, std::string_view text) {
  return font.CalcTextSizeA(font.FontSize, FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x;
}

// In UTF-8 the second and later bytes of a character have the form 10xxxxxx. 二 is E4 BA 8C: BA &
// C0 gives 80, a continuation, while E4 & C0 gives C0, a start. The cast keeps the test
// independent of whether char is signed.
bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The byte length of the character that starts at `at`.
std::size_t next_character_length(std::string_view text, std::size_t at) {
  std::size_t length = 0;
  // The walk covers the whole rest of the text, so only the first length is kept and later
  // characters leave it alone.
  for_each_codepoint(text.substr(at), [&](std::uint32_t, std::size_t n) {
    if (length == 0) length = n;
  });
  return length;
}

TEST(FitText, CutsOnACharacterBoundaryToTheLongestStartThatFits) {
  PanelHarness h;
  // The reference can be held for the whole test because no frame is drawn here; frame() is where
  // the harness rebuilds the fonts.
  const ImFont& font = *h.fonts().font(12.0f);
  const std::vector<std::pair<const char*, std::string>> names{
      {"ASCII", "holiday photos from the summer of 2024 - final version.jpg"},
      {"CJK", "二零二四年夏天的假期照片最终版本第二份副本.jpg"},
      {"mixed", "Report 报告 Q3 第三季度 финал ✓ 😀 สวัสดี नमस्ते.pdf"},
      {"one long word", "Supercalifragilisticexpialidocious_Supercalifragilisticexpialidocious"},
      {"short", "a.txt"},
  };
  for (const auto& [kind, name] : names) {
    // Each name is tried from 8 to 1000 pixels. The three possible outcomes, whole, cut and empty,
    // each have their own branch below.
    for (float width : {8.0f, 30.0f, 61.5f, 120.0f, 250.0f, 1000.0f}) {
      SCOPED_TRACE(std::string(kind) + " in " + std::to_string(width));
      const FittedText fitted = fit_text(font, name, width);
      EXPECT_LE(width_of(font, fitted.text), width);
      if (!fitted.cut) {
        EXPECT_EQ(fitted.text, name);
        continue;
      }
      // A cut must have been necessary: these names hold no line break, so being too wide is the
      // only good reason. Without this check, a fit_text that cut every name would pass.
      EXPECT_LT(width, width_of(font, name));
      if (fitted.text.empty()) {
        EXPECT_LT(width, width_of(font, ELLIPSIS));  // not even "…" fits
        continue;
      }
      ASSERT_TRUE(fitted.text.ends_with(ELLIPSIS)) << fitted.text;
      const std::string_view kept =
          std::string_view(fitted.text).substr(0, fitted.text.size() - ELLIPSIS.size());
      // What precedes the mark must be an unchanged start of the name, byte for byte. The view
      // points into fitted.text, which lives until the end of this round.
      ASSERT_TRUE(std::string_view(name).starts_with(kept)) << fitted.text;
      // Looks at the first byte that was dropped. For 二零, keeping 3 bytes leaves E9, the start of
      // 零, which is right; keeping 4 would leave 9B, a continuation byte, and fail.
      EXPECT_FALSE(is_continuation_byte(name[kept.size()])) << "cut inside a character";
      // Longest: one more character would not fit.
      const std::size_t more = kept.size() + next_character_length(name, kept.size());
      // The next character is added whole: with 3 bytes of 二零 kept, the start measured here is 6
      // bytes long. If that and the mark still fitted, the cut came too early.
      EXPECT_GT(width_of(font, name.substr(0, more)) + width_of(font, ELLIPSIS), width);
    }
  }
}

TEST(FitText, ALineBreakEndsTheLine) {
  PanelHarness h;
  const ImFont& font = *h.fonts().font(12.0f);
  const FittedText fitted = fit_text(font, "first\nsecond", 500.0f);
  // 500 pixels leave plenty of room, so the flag here means that text was left out, not that it
  // was too wide.
  EXPECT_TRUE(fitted.cut);
  EXPECT_EQ(fitted.text, "first…");
}

// Fills each kind of row that shows a name with one too long for it: a device, an offer, a
// received text and two transfers. The tests find them by the ids set here.
class LongNames : public ::testing::Test {
 protected:
  void SetUp() override {
    h.engine.snapshot.peers = {{"p-1", std::string(40, 'W') + " laptop", PeerStatus::Connected}};
    h.engine.snapshot.any_connected = true;
    OfferView offer;
    offer.offer_key = "o-1";
    offer.name = LONG_NAME;
    offer.total_size = 2048;
    h.engine.snapshot.offers = {offer};
    h.engine.snapshot.received_texts = {{"m-1", "hi", "手机 " + std::string(150, 'x')}};
    TransferRecord failed;
    failed.id = "r-1";
    failed.name = LONG_NAME;
    failed.direction = "RECEIVING";
    failed.state = "FAILED";
    failed.error_message = "连接已断开：connection reset by peer";
    // The second record starts as a copy of the failed one, so its error message has to be cleared
    // below; otherwise the running row would have something to explain on hover.
    TransferRecord running = failed;
    running.id = "r-2";
    running.state = "TRANSFERRING";
    running.progress = 0.4;
    running.error_message.clear();
    h.engine.snapshot.transfers = {failed, running};
    // frame() rebuilds the fonts before it draws, so characters first met in one frame can be in
    // the atlas only from the next. The second frame lays the names out with them.
    h.frame();
    h.frame();
  }
  // Initialised when the fixture is constructed, which is before SetUp() runs, so SetUp() can use
  // it although it is declared further down.
  const std::string LONG_NAME =
      "假期照片 holiday photos from the summer of 2024, the final version of the album.jpg";
  PanelHarness h;
};

TEST_F(LongNames, StayOnOneLineLeftOfTheirColumnAndShowWholeOnHover) {
  struct Case {
    std::string name_item;
    std::string column_item;  // right-hand item of the same row, or empty
    std::string full;
    float font_size;
    std::vector<std::string> then_shown{};  // tooltip texts that follow the whole name
  };
  const std::vector<Case> cases{
      // A device row's tooltip goes on to say whether the connection is encrypted.
      {"name##peer-p-1", "", h.engine.snapshot.peers[0].display_name, 13.0f, {"Not encrypted"}},
      {"name##offer-o-1", "", LONG_NAME, 12.0f},
      {"sender##text-m-1", "", h.engine.snapshot.received_texts[0].peer_name, 10.0f},
      {"name##record-r-1", "state##record-r-1", LONG_NAME, 12.0f},
      {"name##record-r-2", "state##record-r-2", LONG_NAME, 12.0f},
  };
  // 340 is the display width the harness sets, so names must end by x = 326.
  const float right = 340.0f - 14.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name_item);
    h.frame();
    // The pointer refers to the probe's items, which every frame clears and fills again. It is
    // used up before hover() draws the next frames.
    const ProbedItem* name = h.probe.find(c.name_item);
    ASSERT_NE(name, nullptr);
    // One line of a 12-pixel font may be up to 13 pixels tall, so a name wrapped onto a second
    // line fails.
    EXPECT_LE(name->max.y - name->min.y, h.fonts().font(c.font_size)->FontSize + 1.0f)
        << "more than one line";
    EXPECT_LE(name->max.x, right);
    if (!c.column_item.empty()) {
      const ProbedItem* column = h.probe.find(c.column_item);
      ASSERT_NE(column, nullptr);
      EXPECT_LE(name->max.x, column->min.x);
      EXPECT_LE(column->max.x, right + 0.5f);
    }
    h.hover(c.name_item);
    std::vector<std::string> shown{c.full};
    shown.insert(shown.end(), c.then_shown.begin(), c.then_shown.end());
    // Compares the complete list in order, so a missing, extra or swapped tooltip fails as well as
    // a shortened name.
    EXPECT_EQ(h.probe.tooltips, shown);
  }
}

TEST_F(LongNames, AFailedRowSaysWhyOnItsStateWord) {
  h.hover("state##record-r-1");
  EXPECT_EQ(h.probe.tooltips, std::vector<std::string>{"连接已断开：connection reset by peer"});
  h.hover("state##record-r-2");  // still running: nothing to explain
  EXPECT_TRUE(h.probe.tooltips.empty());
}

TEST(PanelControls, GearIsAsTallAsQuit) {
  PanelHarness h;
  h.frame();
  const ProbedItem* gear = h.probe.find("⚙##settings");
  const ProbedItem* quit = h.probe.find("Quit##quit");
  ASSERT_TRUE(gear && quit);
  EXPECT_FLOAT_EQ(gear->max.y - gear->min.y, quit->max.y - quit->min.y);
  EXPECT_FLOAT_EQ(gear->min.y, quit->min.y);
}

TEST(PanelControls, SettingsWindowStaysInsideThePanelBelowTheHeader) {
  PanelHarness h;
  h.frame();
  h.click("⚙##settings");
  h.frame();
  // Looks the window up on every call, since each drag draws frames that replace the probe's
  // items.
  const auto inside = [&](const char* when) {
    SCOPED_TRACE(when);
    const ProbedItem* window = h.probe.find("###settings");
    ASSERT_NE(window, nullptr);
    EXPECT_GE(window->min.x, 0.0f);
    EXPECT_GE(window->min.y, HEADER_HEIGHT);  // its title bar (and ×) below the panel's ✕
    EXPECT_LE(window->max.x, 340.0f);
    EXPECT_LE(window->max.y, 470.0f);
  };
  inside("opened");
  const ProbedItem* window = h.probe.find("###settings");
  ASSERT_NE(window, nullptr);
  const ImVec2 title(window->min.x + 30.0f, window->min.y + 8.0f);
  // The first two targets lie beyond the top left and bottom right of the 340 by 470 panel; the
  // third is straight up, at y = 2.
  for (ImVec2 to : {ImVec2(-400.0f, -400.0f), ImVec2(900.0f, 900.0f), ImVec2(title.x, 2.0f)}) {
    h.drag(title, to);
    inside("dragged");
    window = h.probe.find("###settings");
    ASSERT_NE(window, nullptr);
  }
  EXPECT_TRUE(h.panel.settings_open);
}

TEST(PanelControls, ChooseFilesWithoutAnyChooserSaysWhatToInstall) {
  test::TempDir empty;
  test::EnvOverride env;
  // The socket path lies inside an empty directory, so no session bus can be reached through it.
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (empty.path() / "no-bus").string());
  env.set("PATH", empty.path().string());  // neither zenity nor kdialog
  PanelHarness h;
  // The button is inert while nothing is connected, so without this peer the click would do
  // nothing and no message would appear.
  h.engine.snapshot.peers = {{"p-1", "Phone", PeerStatus::Connected}};
  h.engine.snapshot.any_connected = true;
  h.frame();
  h.click("Choose Files…##choose-files");
  ASSERT_EQ(h.engine.status_texts.size(), 1u);
  EXPECT_NE(h.engine.status_texts[0].find("zenity"), std::string::npos);
  EXPECT_NE(h.engine.status_texts[0].find("xdg-desktop-portal"), std::string::npos);
  // With no chooser there are no files, so nothing may be sent to the engine; the message is the
  // only effect.
  EXPECT_TRUE(h.engine.commands.empty());
}

}  // namespace
}  // namespace bf::testing
