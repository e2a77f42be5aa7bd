/*
 * Checks how a device's trust state is shown and how the user's choices about it go back to the
 * engine. Some tests call the text functions directly; the others write peers or known devices
 * into the fake engine's snapshot and let PanelHarness draw frames from it. The probe then tells
 * which labels were drawn, where, and with which tooltips. Clicks end up in the engine's command
 * list, which only_command reads. A test that needs a new engine state sets it in the snapshot by
 * hand and draws or clicks again.
 */
#include <gtest/gtest.h>

#include "panel_harness.h"
#include "ui/device_trust.h"
#include "ui/language.h"
#include "ui/panel_style.h"
#include "ui/ui_texts.h"
#include "ui/utf8.h"

namespace bf::testing {
namespace {

const std::string FINGERPRINT = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRST";
// The same 52 characters as tooltips show them, in 13 groups of four.
const std::string GROUPED = "ABCD EFGH IJKL MNOP QRST UVWX YZ23 4567 ABCD EFGH IJKL MNOP QRST";

// The id returns in the labels the tests look for: device "enc" is drawn as "name##peer-enc",
// "state##peer-enc" and so on.
Peer device(std::string id, PeerStatus status, PeerTrust trust) {
  Peer p{id, id + " name", status};
  p.trust = std::move(trust);
  return p;
}

PeerTrust encrypted(bool verified = false) {
  PeerTrust trust;
  trust.encrypted = true;
  trust.fingerprint = FINGERPRINT;
  trust.code = "042917";
  trust.verified = verified;
  return trust;
}

PeerTrust downgraded() {
  PeerTrust trust;
  trust.downgraded = true;
  return trust;
}

// Keeps a fingerprint but has no code and is not marked encrypted, so there is something to show
// but nothing to compare.
PeerTrust identity_changed() {
  PeerTrust trust;
  trust.identity_changed = true;
  trust.fingerprint = FINGERPRINT;
  return trust;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Null when the list holds no command, more than one, or one of another type, so a non-null result
// also proves that nothing else was sent. The pointer leads into engine.commands and is dead once
// that list is cleared or grows.
template <class T>
const T* only_command(const FakeEngine& engine) {
  if (engine.commands.size() != 1) return nullptr;
  return std::get_if<T>(&engine.commands.front());
}

// Rests the mouse on the item, then presses and releases the right button.
void right_click(PanelHarness& h, const std::string& label) {
  // Draws the present snapshot first, so that the item is looked up where it is now.
  h.frame();
  const ProbedItem* item = h.probe.find(label);
  ASSERT_NE(item, nullptr) << "no item " << label;
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2((item->min.x + item->max.x) / 2, (item->min.y + item->max.y) / 2);
  h.frame();
  // Button 1 is the right one in ImGui. Press and release each get a frame of their own, because
  // ImGui finds clicks by comparing the button's state between frames.
  io.MouseDown[1] = true;
  h.frame();
  io.MouseDown[1] = false;
  h.frame();
}

class DeviceTrust : public ::testing::Test {
 protected:
  void show(std::vector<Peer> peers) {
    h.engine.snapshot.peers = std::move(peers);
    h.engine.snapshot.any_connected = true;
    h.frame();
  }
  // The member hides the free function of the same name, so the call needs the qualifier;
  // `testing` here is bf::testing, while GoogleTest is reached as ::testing.
  void right_click(const std::string& label) { testing::right_click(h, label); }

  PanelHarness h;
};

TEST(DeviceIdentityTexts, EachStateSaysWhatItIs) {
  // `shown` and `not_shown` are case-sensitive parts of the tooltip, not whole texts. `row_word`
  // is the word in the device's row, with nullopt for states that need no warning there.
  struct Case {
    const char* name;
    PeerTrust trust;
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
    std::optional<std::string> row_word;
  };
  PeerTrust trusted = encrypted(true);
  trusted.auto_accept = true;
  const std::vector<Case> cases{
      {"plain", PeerTrust{}, {"Not encrypted"}, {"Code", "Fingerprint"}, std::nullopt},
      {"encrypted",
       encrypted(),
       {"Encrypted", "Code: 042 917", GROUPED},
       {"Verified"},
       std::nullopt},
      {"verified, auto-accept",
       trusted,
       {"Encrypted · Verified · Accept files automatically", "042 917"},
       {},
       std::nullopt},
      {"downgraded",
       downgraded(),
       {"not encrypted (was before)", "verification and automatic accepting are off"},
       {"Code"},
       "not encrypted (was before)"},
      {"identity changed",
       identity_changed(),
       {"identity changed", "until you forget it", GROUPED},
       {"Code"},
       "identity changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tooltip = identity_tooltip(c.trust);
    for (const std::string& part : c.shown) EXPECT_TRUE(contains(tooltip, part)) << tooltip;
    for (const std::string& part : c.not_shown) EXPECT_FALSE(contains(tooltip, part)) << tooltip;
    const std::optional<IdentityWord> word = identity_word(c.trust);
    EXPECT_EQ(word ? std::optional<std::string>(tr(word->word)) : std::nullopt, c.row_word);
  }
  EXPECT_EQ(identity_word(identity_changed())->color, colors::ALERT_RED);
  // Six digits are split in the middle; a text of another length comes back unchanged.
  EXPECT_EQ(code_text("123456"), "123 456");
  EXPECT_EQ(code_text("12345"), "12345");
}

TEST(DeviceIdentityTexts, EveryCharacterOfBothLanguagesIsInTheAtlas) {
  // A character the faces lack would draw as "?" in one language only.
  PanelHarness h;
  h.frame();
  for (const TextPair& pair : texts::ALL_PAIRS) {
    for (std::string_view text : {pair.zh, pair.en}) {
      // FindGlyphNoFallback returns null for a missing glyph, where the plain lookup would hand
      // back the fallback glyph and hide the gap. Each character is tried at all three sizes,
      // since each size is looked up in its own font.
      for_each_codepoint(text, [&](std::uint32_t c, std::size_t) {
        for (float size : {11.0f, 12.0f, 18.0f}) {
          EXPECT_NE(h.fonts().font(size)->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
              << text << " U+" << std::hex << c << " at " << size;
        }
      });
    }
  }
  EXPECT_NE(h.fonts().font(12.0f)->FindGlyphNoFallback(0x2713), nullptr);  // ✓
}

// One row for each kind of mark: encrypted and verified, connected in plain text, merely nearby,
// and nearby with a changed identity, which has the long state word.
TEST_F(DeviceTrust, RowsShowPadlockAndCheckMarkAsTheConnectionIs) {
  show({device("enc", PeerStatus::Connected, encrypted(true)),
        device("plain", PeerStatus::Connected, PeerTrust{}),
        device("near", PeerStatus::Nearby, PeerTrust{}),
        device("changed", PeerStatus::Nearby, identity_changed())});
  EXPECT_TRUE(h.drawn("padlock##peer-enc"));
  EXPECT_TRUE(h.drawn("verified##peer-enc"));
  EXPECT_TRUE(h.drawn("open-padlock##peer-plain"));
  EXPECT_FALSE(h.drawn("verified##peer-plain"));
  EXPECT_TRUE(h.drawn("no-padlock##peer-near"));
  // Names keep one column whatever the marks before them.
  EXPECT_EQ(h.probe.find("name##peer-enc")->min.x, h.probe.find("name##peer-near")->min.x);
  // The check mark sits between the name and the state word.
  EXPECT_LE(h.probe.find("name##peer-enc")->max.x, h.probe.find("verified##peer-enc")->min.x);
  EXPECT_LE(h.probe.find("verified##peer-enc")->max.x, h.probe.find("state##peer-enc")->min.x);
  // The longer identity word still ends at the row's right margin.
  EXPECT_LE(h.probe.find("state##peer-changed")->max.x, 340.0f - 14.0f + 0.5f);
  // The long word takes its room from the name, which must end before it starts.
  EXPECT_LE(h.probe.find("name##peer-changed")->max.x, h.probe.find("state##peer-changed")->min.x);

  h.hover("name##peer-enc");
  ASSERT_EQ(h.probe.tooltips.size(), 1u);
  EXPECT_TRUE(contains(h.probe.tooltips[0], "042 917"));
  EXPECT_TRUE(contains(h.probe.tooltips[0], GROUPED));
  h.hover("state##peer-plain");
  EXPECT_EQ(h.probe.tooltips, std::vector<std::string>{"Not encrypted"});
}

TEST_F(DeviceTrust, CodesMatchTrustsTheDeviceAndCancelDoesNothing) {
  show({device("p", PeerStatus::Connected, encrypted())});
  right_click("name##peer-p");
  ASSERT_TRUE(h.drawn("Verify…##verify-p"));
  h.click("Verify…##verify-p");
  h.frame();
  EXPECT_TRUE(h.drawn("code###verify-device"));
  // Cancelling sends nothing, which also leaves the command list empty for the second round, where
  // only_command expects exactly one entry.
  h.click("Cancel##verify-cancel");
  h.frame();
  EXPECT_FALSE(h.drawn("code###verify-device"));
  EXPECT_TRUE(h.engine.commands.empty());

  right_click("name##peer-p");
  h.click("Verify…##verify-p");
  h.click("Codes match##codes-match");
  const auto* trust = only_command<TrustDevice>(h.engine);
  ASSERT_NE(trust, nullptr);
  EXPECT_EQ(trust->peer_id, "p");
  // Matching codes only verify the device; accepting files automatically stays a separate choice,
  // made in the settings.
  EXPECT_FALSE(trust->auto_accept);
  h.frame();
  EXPECT_FALSE(h.drawn("code###verify-device"));
}

TEST_F(DeviceTrust, TheDialogClosesWhenTheCodeIsNoLongerInForce) {
  show({device("p", PeerStatus::Connected, encrypted())});
  right_click("name##peer-p");
  h.click("Verify…##verify-p");
  h.frame();
  ASSERT_TRUE(h.drawn("Codes match##codes-match"));
  // The device stays connected under the same id, but its trust no longer has a code. An open
  // dialog would otherwise let the user confirm a code that no longer applies.
  h.engine.snapshot.peers = {device("p", PeerStatus::Connected, downgraded())};
  h.frame();
  h.frame();
  EXPECT_FALSE(h.drawn("Codes match##codes-match"));
  // The panel's own state must be cleared too, not just the drawing, and closing this way must not
  // count as a confirmation.
  EXPECT_FALSE(h.panel.verifying_peer.has_value());
  EXPECT_TRUE(h.engine.commands.empty());
}

// Verify is offered only for an encrypted device that is not verified yet. Forget is offered
// wherever there is an earlier identity or encryption to drop, so a plain device that was never
// known gets neither entry.
TEST(DeviceMenu, OffersWhatFitsTheDevice) {
  struct Case {
    const char* name;
    PeerTrust trust;
    bool verify;
    bool forget;
  };
  const std::vector<Case> cases{
      {"encrypted", encrypted(), true, true},
      {"verified", encrypted(true), false, true},
      {"identity changed", identity_changed(), false, true},
      {"downgraded", downgraded(), false, true},
      {"plain, never known", PeerTrust{}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PanelHarness h;  // one GUI context at a time: a fresh one per case
    h.engine.snapshot.peers = {device("p", PeerStatus::Connected, c.trust)};
    right_click(h, "name##peer-p");
    EXPECT_EQ(h.drawn("Verify…##verify-p"), c.verify);
    EXPECT_EQ(h.drawn("Forget##forget-p"), c.forget);
    // Without a Forget entry there is nothing to click, so the case ends here.
    if (!c.forget) continue;
    h.click("Forget##forget-p");
    const auto* forget = only_command<ForgetDevice>(h.engine);
    ASSERT_NE(forget, nullptr);
    EXPECT_EQ(forget->peer_id, "p");
  }
}

TEST_F(DeviceTrust, SettingsSendTheOnlyEncryptedAndAutoAcceptChoices) {
  KnownDevice laptop;
  laptop.peer_id = "l";
  laptop.name = "Laptop";
  laptop.verified = true;
  KnownDevice phone = laptop;
  phone.peer_id = "ph";
  phone.name = "Phone";
  phone.auto_accept = true;
  h.engine.snapshot.verified_devices = {laptop, phone};
  h.panel.settings_open = true;
  h.frame();

  // The box sends the opposite of what the snapshot says: off gives on = true. The snapshot is
  // then set to on by hand, and the same click must give on = false.
  h.click("##only-encrypted");
  ASSERT_NE(only_command<SetOnlyEncrypted>(h.engine), nullptr);
  EXPECT_TRUE(only_command<SetOnlyEncrypted>(h.engine)->on);
  h.engine.commands.clear();
  h.engine.snapshot.only_encrypted = true;
  h.click("##only-encrypted");
  ASSERT_NE(only_command<SetOnlyEncrypted>(h.engine), nullptr);
  EXPECT_FALSE(only_command<SetOnlyEncrypted>(h.engine)->on);

  // The laptop starts with automatic accepting off and the phone with it on, so one click each
  // must ask for true and false.
  for (const auto& [id, want] : {std::pair<std::string, bool>{"l", true}, {"ph", false}}) {
    // Drops the command of the step before; with two in the list only_command would return null.
    h.engine.commands.clear();
    h.click("Accept files automatically##auto-accept-" + id);
    const auto* trust = only_command<TrustDevice>(h.engine);
    ASSERT_NE(trust, nullptr) << id;
    EXPECT_EQ(trust->peer_id, id);
    EXPECT_EQ(trust->auto_accept, want);
  }
  // Each name stays left of its own check box, inside the window.
  const ProbedItem* window = h.probe.find("###settings");
  const ProbedItem* name = h.probe.find("name##verified-ph");
  const ProbedItem* box = h.probe.find("Accept files automatically##auto-accept-ph");
  // A label that was not drawn gives a null pointer, so all three are checked before their
  // rectangles are read.
  ASSERT_TRUE(window && name && box);
  EXPECT_LE(name->max.x, box->min.x);
  EXPECT_LE(box->max.x, window->max.x);
}

}  // namespace
}  // namespace bf::testing
