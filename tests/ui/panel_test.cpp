/*
 * Drives the whole panel through PanelHarness and checks what reaches the fake engine, the fake
 * window, the clipboard and the panel's own state. A test fills the engine's snapshot, draws a
 * frame so the panel sees it, clicks controls by label, and then reads what the fakes recorded.
 * The fake engine never acts on a command, so an answered offer or a dismissed text stays in the
 * snapshot until the test changes it. Time moves only through frame(), by 16 ms unless told
 * otherwise, and a click takes four frames, which the timing tests have to allow for.
 */
#include <gtest/gtest.h>

#include "panel_harness.h"
#include "ui/panel_sections.h"
#include "ui/ui_texts.h"

namespace bf::testing {
namespace {

// The display name is derived from the id, so peer "b" appears as "b name"; the target menu test
// clicks that label.
Peer peer(std::string id, PeerStatus status) {
  return Peer{id, id + " name", status};
}

TransferRecord record(std::string id, std::string state) {
  TransferRecord r;
  r.id = std::move(id);
  // Reads r.id, not the parameter, which was moved from on the line before.
  r.name = r.id + ".txt";
  r.direction = std::string(direction_word::RECEIVING);
  r.state = std::move(state);
  return r;
}

// Returns null both when nothing was sent and when the latest command is of another kind; earlier
// commands are not searched. The pointer goes into engine.commands, so it must be read before
// another command is recorded or the list is cleared.
template <class T>
const T* last_command(const FakeEngine& engine) {
  if (engine.commands.empty()) return nullptr;
  return std::get_if<T>(&engine.commands.back());
}

class PanelTest : public ::testing::Test {
 protected:
  // Sets the peers and the any_connected flag together, because the snapshot stores them
  // separately and a test that changed just one would show the panel a contradictory state.
  void connect(std::vector<Peer> peers) {
    h.engine.snapshot.peers = std::move(peers);
    h.engine.snapshot.any_connected = false;
    // Walks the snapshot's list, since the parameter has been moved from.
    for (const Peer& p : h.engine.snapshot.peers) {
      if (p.status == PeerStatus::Connected) h.engine.snapshot.any_connected = true;
    }
  }
  PanelHarness h;
};

TEST_F(PanelTest, AcceptAndRejectAnswerTheirOwnOffer) {
  OfferView first;
  first.offer_key = "offer-1";
  first.name = "a.jpg";
  OfferView second = first;
  second.offer_key = "offer-2";
  h.engine.snapshot.offers = {first, second};
  h.frame();

  // The second offer is answered first, so a button that acted on the first offer in the list
  // would be caught.
  h.click("Accept##accept-offer-2");
  auto* accept = last_command<AcceptOffer>(h.engine);
  ASSERT_NE(accept, nullptr);
  EXPECT_EQ(accept->offer_key, "offer-2");

  h.click("Reject##reject-offer-1");
  auto* reject = last_command<RejectOffer>(h.engine);
  ASSERT_NE(reject, nullptr);
  EXPECT_EQ(reject->offer_key, "offer-1");
  // Each click spans several frames, yet must send one command: two clicks, two commands.
  EXPECT_EQ(h.engine.commands.size(), 2u);
}

TEST_F(PanelTest, CopyPutsTextOnClipboardAndDismissesItAfterOneAndAHalfSeconds) {
  h.engine.snapshot.received_texts = {{"m-1", "hello 你好", "Phone"}};
  h.frame();
  // The toolkit builds a control's identity only from the part after ###, so the button can change
  // from Copy to Copied and remain the same control.
  h.click("Copy###copy-m-1");
  EXPECT_EQ(h.clipboard, "hello 你好");
  // The click is handled in the last frame of click(), so the new label needs one more frame to be
  // seen. Advancing by zero draws it without using up any of the delay.
  h.frame(std::chrono::milliseconds(0));
  EXPECT_TRUE(h.drawn("Copied###copy-m-1"));
  // The waits below are worked out from this moment, not from a count of frames. If no time has
  // passed since the copy, they are 1499 ms and then 1 ms, so the text must go at exactly 1500 ms.
  const auto copied_at = *h.panel.copied_at;

  // Just before 1.5 s: still shown as copied, nothing sent.
  h.frame(std::chrono::milliseconds(1500) - (h.now - copied_at) - std::chrono::milliseconds(1));
  EXPECT_TRUE(h.drawn("Copied###copy-m-1"));
  EXPECT_TRUE(h.engine.commands.empty());

  h.frame(std::chrono::milliseconds(1));
  auto* dismiss = last_command<DismissText>(h.engine);
  ASSERT_NE(dismiss, nullptr);
  EXPECT_EQ(dismiss->message_id, "m-1");
  EXPECT_FALSE(h.panel.copied_text.has_value());
  // The text is still in the snapshot, so its row remains and the button is back to its first
  // label.
  EXPECT_TRUE(h.drawn("Copy###copy-m-1"));
}

TEST_F(PanelTest, CopyingAgainRestartsTheDelay) {
  h.engine.snapshot.received_texts = {{"m-1", "one", "Phone"}};
  h.frame();
  h.click("Copy###copy-m-1");
  h.frame(std::chrono::milliseconds(1000));
  // The click's four frames add 64 ms, so the second copy comes about 1064 ms after the first,
  // before the first delay has run out.
  h.click("Copied###copy-m-1");
  const auto second_copy = *h.panel.copied_at;
  // Now about 2064 ms after the first copy but 1000 ms after the second. A delay still counted
  // from the first copy would already have sent the command.
  h.frame(std::chrono::milliseconds(1000));
  EXPECT_TRUE(h.engine.commands.empty());
  // Advances by what is left of the second delay, about 500 ms, to land exactly on its end.
  h.frame(std::chrono::milliseconds(1500) - (h.now - second_copy));
  EXPECT_NE(last_command<DismissText>(h.engine), nullptr);
}

TEST_F(PanelTest, SendTextTrimsAndGoesToTheTarget) {
  struct Case {
    const char* name;
    std::vector<Peer> peers;
    std::optional<std::string> selected;
    std::string typed;
    std::optional<std::string> sent_text;  // absent: nothing sent
    std::string target;
  };
  // Without a usable selection the target is the first connected peer in list order. A selection
  // counts only while that peer is connected: with "b" merely nearby the text goes to "a", not to
  // the next one, "c".
  const std::vector<Case> cases{
      {"one connected, no menu",
       {peer("a", PeerStatus::Nearby), peer("b", PeerStatus::Connected)},
       std::nullopt,
       "  word \t",
       "word",
       "b"},
      {"two connected, first by default",
       {peer("a", PeerStatus::Connected), peer("b", PeerStatus::Connected)},
       std::nullopt,
       "hi",
       "hi",
       "a"},
      {"selection honoured",
       {peer("a", PeerStatus::Connected), peer("b", PeerStatus::Connected)},
       "b",
       "hi",
       "hi",
       "b"},
      {"selected device gone: first connected",
       {peer("a", PeerStatus::Connected), peer("b", PeerStatus::Nearby),
        peer("c", PeerStatus::Connected)},
       "b",
       "hi",
       "hi",
       "a"},
      {"ideographic spaces trimmed",
       {peer("a", PeerStatus::Connected)},
       std::nullopt,
       "\u3000你好\u3000",
       "你好",
       "a"},
      {"spaces only: nothing",
       {peer("a", PeerStatus::Connected)},
       std::nullopt,
       "   ",
       std::nullopt,
       ""},
      {"nobody connected: nothing",
       {peer("a", PeerStatus::Connecting)},
       std::nullopt,
       "hi",
       std::nullopt,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own fake engine and panel state, so no command or typed text is left over
    // from the case before.
    PanelHarness harness;
    harness.engine.snapshot.peers = c.peers;
    harness.engine.snapshot.any_connected = text_target(c.peers, std::nullopt).has_value();
    // Opened directly, not with the bottom bar's button, which is inert while nobody is connected.
    // This lets that case reach Send Text as well.
    harness.panel.compose_open = true;
    harness.panel.compose_text = c.typed;
    harness.panel.selected_peer = c.selected;
    harness.frame();
    harness.click("Send Text##send-text");
    if (c.sent_text) {
      auto* sent = last_command<SendText>(harness.engine);
      ASSERT_NE(sent, nullptr);
      EXPECT_EQ(sent->text, *c.sent_text);
      EXPECT_EQ(sent->target, c.target);
      // After a successful send the field is emptied and closed.
      EXPECT_EQ(harness.panel.compose_text, "");
      EXPECT_FALSE(harness.panel.compose_open);
    } else {
      // When nothing can be sent, the typed text stays as it was, untrimmed, and the field stays
      // open, so the user loses nothing.
      EXPECT_TRUE(harness.engine.commands.empty());
      EXPECT_EQ(harness.panel.compose_text, c.typed);
      EXPECT_TRUE(harness.panel.compose_open);
    }
  }
}

TEST_F(PanelTest, TargetMenuOnlyWithMoreThanOneConnectedDevice) {
  h.panel.compose_open = true;
  connect({peer("a", PeerStatus::Connected), peer("b", PeerStatus::Nearby)});
  h.frame();
  EXPECT_FALSE(h.drawn("##text-target"));

  connect({peer("a", PeerStatus::Connected), peer("b", PeerStatus::Connected)});
  h.frame();
  // The menu has to be opened first: its entries are drawn, and can be found by the next click,
  // only while it is open.
  h.click("##text-target");
  h.click("b name##target-b");
  EXPECT_EQ(h.panel.selected_peer, "b");
}

TEST_F(PanelTest, BottomBarButtonsAreInertWhileNothingIsConnected) {
  connect({peer("a", PeerStatus::Connecting)});
  h.frame();
  ASSERT_TRUE(h.drawn("Send Text##toggle-compose"));
  // An inert button is still drawn and recorded by the probe, so it can be clicked below; the
  // enabled flag tells the two states apart.
  EXPECT_FALSE(h.probe.find("Send Text##toggle-compose")->enabled);
  EXPECT_FALSE(h.probe.find("Choose Files…##choose-files")->enabled);
  h.click("Send Text##toggle-compose");
  h.click("Choose Files…##choose-files");
  EXPECT_FALSE(h.panel.compose_open);
  EXPECT_TRUE(h.engine.commands.empty());

  connect({peer("a", PeerStatus::Connected)});
  h.frame();
  // The same click works once a peer is connected, which shows that the earlier one failed because
  // of the state and not because it missed the button.
  h.click("Send Text##toggle-compose");
  EXPECT_TRUE(h.panel.compose_open);
}

TEST_F(PanelTest, TrayRequestsBetweenFramesCollapseIntoTheLast) {
  // The cell holds a single value, so the second store overwrites the first. Two toggles before a
  // frame therefore hide the panel once and do not hide it and show it again.
  h.tray.store(static_cast<std::uint8_t>(TrayAction::TogglePanel));
  h.tray.store(static_cast<std::uint8_t>(TrayAction::TogglePanel));
  h.frame();
  EXPECT_EQ(h.window.visibility, std::vector<bool>{false});
  EXPECT_FALSE(h.panel.panel_visible);
  h.frame();
  // The request was used up by the frame before; if it stayed in the cell, this frame would toggle
  // the panel back.
  EXPECT_EQ(h.window.visibility.size(), 1u);

  h.tray.store(static_cast<std::uint8_t>(TrayAction::TogglePanel));
  // Quit replaces the toggle before any frame has read it, so the visibility list does not grow.
  h.tray.store(static_cast<std::uint8_t>(TrayAction::Quit));
  h.frame();
  EXPECT_EQ(h.window.visibility.size(), 1u);
  EXPECT_TRUE(h.panel.quit_requested);
  EXPECT_EQ(h.window.closes, 1);
}

TEST_F(PanelTest, ClosePanelHidesAndTheTrayShowsAgain) {
  h.frame();
  h.click("✕##close-panel");
  EXPECT_FALSE(h.panel.panel_visible);
  EXPECT_EQ(h.window.visibility, std::vector<bool>{false});
  h.tray.store(static_cast<std::uint8_t>(TrayAction::TogglePanel));
  // Frames go on while the panel is hidden, and this is how the tray's request gets noticed.
  h.frame();
  EXPECT_TRUE(h.panel.panel_visible);
  EXPECT_EQ(h.window.visibility, (std::vector<bool>{false, true}));
}

TEST_F(PanelTest, QuitClosesTheWindowAtTheEndOfThatFrame) {
  h.frame();
  // The first frame can still move the bottom bar, so the button's position is taken from the
  // second.
  h.frame();
  const ProbedItem* quit = h.probe.find("Quit##quit");
  ASSERT_NE(quit, nullptr);
  ImGuiIO& io = ImGui::GetIO();
  // Does by hand what click() does, so that the window can be checked between press and release.
  io.MousePos = ImVec2((quit->min.x + quit->max.x) / 2, (quit->min.y + quit->max.y) / 2);
  h.frame();
  io.MouseDown[0] = true;
  h.frame();
  io.MouseDown[0] = false;
  // Pressing alone must not quit, and the release has not been seen by a frame yet.
  EXPECT_EQ(h.window.closes, 0);
  h.frame();
  EXPECT_TRUE(h.panel.quit_requested);
  EXPECT_EQ(h.window.closes, 1);
}

TEST_F(PanelTest, SettingsOpenOnGearAndCloseOnOk) {
  h.frame();
  h.click("⚙##settings");
  EXPECT_TRUE(h.panel.settings_open);
  // A second click on the gear leaves the settings open: the gear opens them and is not a toggle.
  h.click("⚙##settings");
  EXPECT_TRUE(h.panel.settings_open);
  h.click("OK##settings-ok");
  EXPECT_FALSE(h.panel.settings_open);
}

TEST_F(PanelTest, RefreshStatusAndExitReachTheEngine) {
  // The ✕ clicked below belongs to the status band, which needs a text to show.
  h.engine.snapshot.status_text = "连接已断开：reset";
  h.frame();
  h.click("↻##refresh");
  EXPECT_EQ(h.engine.calls, std::vector<std::string>{"refresh"});
  h.click("✕##clear-status");
  EXPECT_NE(last_command<ClearStatus>(h.engine), nullptr);

  // Drops the earlier ClearStatus, so that the count below covers only what on_exit() sends.
  h.engine.commands.clear();
  on_exit(h.panel);
  ASSERT_EQ(h.engine.commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Shutdown>(h.engine.commands[0]));
  // Commands and calls are recorded in separate lists, so this checks that both happen but not
  // which comes first.
  EXPECT_EQ(h.engine.calls, (std::vector<std::string>{"refresh", "stop"}));
}

// The status band takes its room from the list: the controls under the list stay put when a
// text comes or goes, short or wrapped, with a short list and with a long one.
TEST_F(PanelTest, TheStatusBandNeverMovesTheControlsBelowTheList) {
  auto gear_top = [&] {
    // The list's height follows its content of the frame before.
    h.frame();
    h.frame();
    const ProbedItem* gear = h.probe.find("⚙##settings");
    // A missing gear gives -1, which fails the checks below where a null pointer would crash the
    // test.
    return gear ? gear->min.y : -1.0f;
  };
  // No peers gives a list with room to spare, 40 a list far longer than the panel. Each has its
  // own position to compare with, measured without a text.
  for (std::size_t peers : {std::size_t{0}, std::size_t{40}}) {
    SCOPED_TRACE(peers);
    h.engine.snapshot.peers.clear();
    for (std::size_t i = 0; i < peers; ++i) {
      h.engine.snapshot.peers.push_back(
          Peer{"P-" + std::to_string(i), "Phone " + std::to_string(i), PeerStatus::Connected});
    }
    h.engine.snapshot.status_text.reset();
    const float without = gear_top();
    ASSERT_GT(without, 0.0f);
    for (const std::string& text :
         {std::string("与 Phone 的连接已断开：reset"), std::string(400, 'w') + " wrapped"}) {
      h.engine.snapshot.status_text = text;
      EXPECT_EQ(gear_top(), without) << text;
      // Without this the position check would also pass if the text were not drawn at all.
      ASSERT_TRUE(h.drawn(text));
    }
  }
}

// The no-device hint is the panel's, not an engine status text: ✕ hides it here (the
// engine would have nothing to clear) until discovery finds nobody once more.
TEST_F(PanelTest, TheNoDeviceHintShowsUnderTheEnginesTextsAndItsCloseHidesItUntilRaisedAgain) {
  const std::string hint = tr(texts::NOBODY_FOUND_HINT);
  h.engine.snapshot.nobody_found = true;
  h.engine.snapshot.status_text = "连接已断开：reset";
  h.frame();
  EXPECT_TRUE(h.drawn("连接已断开：reset"));
  EXPECT_FALSE(h.drawn(hint)) << "the hint hid an engine text";

  h.engine.snapshot.status_text.reset();
  h.frame();
  EXPECT_TRUE(h.drawn(hint));
  h.click("✕##clear-status");
  // The hint's ✕ must be handled inside the panel, so no ClearStatus may reach the engine.
  EXPECT_EQ(last_command<ClearStatus>(h.engine), nullptr);
  // nobody_found is still true in the snapshot, so the panel has to remember that the hint was
  // closed.
  h.frame();
  EXPECT_FALSE(h.drawn(hint));

  // Found someone, then alone again: raised anew.
  h.engine.snapshot.nobody_found = false;
  // The panel learns of changes by reading the snapshot in each frame, so a frame must be drawn
  // while the flag is false. Setting it to false and back to true between two frames would go
  // unnoticed.
  h.frame();
  EXPECT_FALSE(h.drawn(hint));
  h.engine.snapshot.nobody_found = true;
  h.frame();
  EXPECT_TRUE(h.drawn(hint));
}

TEST_F(PanelTest, HistoryDrawsTheSixNewestRecords) {
  // The snapshot lists the newest first. Of r0 to r6, r5 is the sixth and last one drawn, and r6
  // is left out.
  for (int i = 0; i < 7; ++i)
    h.engine.snapshot.transfers.push_back(record("r" + std::to_string(i), "COMPLETED"));
  h.frame();
  EXPECT_TRUE(h.drawn("Open##open-r5"));
  EXPECT_FALSE(h.drawn("Open##open-r6"));
  // A row from the middle shows that the button acts on its own record and not on the first or
  // last.
  h.click("Delete##delete-r2");
  auto* deleted = last_command<DeleteTransfer>(h.engine);
  ASSERT_NE(deleted, nullptr);
  EXPECT_EQ(deleted->record_id, "r2");
}

TEST_F(PanelTest, WaitingAndRunningRowsCanBeCancelledAndEndedOnesCannot) {
  struct Case {
    const char* state;
    bool cancellable;
  };
  const Case cases[] = {
      {"WAITING", true}, {"TRANSFERRING", true}, {"COMPLETED", false}, {"FAILED", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // The state is part of the id, so a command left from the round before names another record
    // and cannot satisfy the check below.
    h.engine.snapshot.transfers = {record(std::string("r-") + c.state, c.state)};
    h.frame();
    const std::string button = std::string("✕##cancel-r-") + c.state;
    EXPECT_EQ(h.drawn(button), c.cancellable);
    if (!c.cancellable) continue;
    h.click(button);
    auto* cancelled = last_command<CancelTransfer>(h.engine);
    ASSERT_NE(cancelled, nullptr);
    EXPECT_EQ(cancelled->record_id, std::string("r-") + c.state);
  }
}

TEST_F(PanelTest, OpenWithoutAReadableLocationSaysSo) {
  TransferRecord missing = record("r1", "COMPLETED");
  missing.location_path = "/nonexistent/brackenfly/file.bin";
  // Two ways to have no file: r0 has no location set, while r1 has a path that does not exist.
  // Both must give the same message.
  h.engine.snapshot.transfers = {record("r0", "FAILED"), missing};
  h.frame();
  h.click("Open##open-r0");
  h.click("Open##open-r1");
  EXPECT_EQ(h.engine.status_texts,
            (std::vector<std::string>{"文件位置不存在或已失效", "文件位置不存在或已失效"}));
}

TEST_F(PanelTest, NewCharactersOfPeerTextsJoinTheFontAtlas) {
  const ImWchar rare = 0x9F98;  // 龘, in no UI text
  // The plain lookup would return a substitute glyph for a missing character; this one returns
  // null, so it proves that the glyph is absent now and was added later.
  ASSERT_EQ(h.fonts().font(13.0f)->FindGlyphNoFallback(rare), nullptr);
  h.engine.snapshot.received_texts = {{"m-1", "龘", "Phone"}};
  // The first frame meets the character, and the second rebuilds the atlas before it draws. The
  // fonts are fetched anew afterwards, since a rebuild may replace them.
  h.frame();
  h.frame();
  for (float size : {10.0f, 12.0f, 13.0f}) {
    EXPECT_NE(h.fonts().font(size)->FindGlyphNoFallback(rare), nullptr) << size;
  }
  // Emoji beyond U+FFFF, Thai and Devanagari come from their merged faces, in every size.
  h.engine.snapshot.received_texts = {{"m-2", "😀 ส न 🎉", "Phone 📱"}};
  h.frame();
  h.frame();
  // The first three need a character type wider than 16 bits: cut to 16, 0x1F600 would become
  // 0xF600, a different character.
  for (ImWchar c : {0x1F600, 0x1F389, 0x1F4F1, 0x0E2A, 0x0928}) {
    for (float size : {10.0f, 12.0f, 13.0f}) {
      EXPECT_NE(h.fonts().font(size)->FindGlyphNoFallback(c), nullptr) << c << " at " << size;
    }
  }
  // Symbols the Chinese face lacks come from the merged symbol face.
  for (ImWchar symbol : {0x21BB, 0x2715, 0x2699, 0x25BE}) {
    EXPECT_NE(h.fonts().font(17.0f)->FindGlyphNoFallback(symbol), nullptr) << symbol;
  }
}

}  // namespace
}  // namespace bf::testing
