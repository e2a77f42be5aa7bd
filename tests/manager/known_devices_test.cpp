/*
 * Pins the file that remembers peers and their key fingerprints: its exact text, which damage
 * costs the whole file and which costs one entry, and which devices go when there are too many.
 * Most tests work on strings and vectors through the serializer, the parser and the bounding
 * function. The last one runs save and load on a temporary folder and checks that the saved list
 * equals the caller's list after bounding. Order matters throughout, since whole vectors are
 * compared and survivors must keep their places.
 */
#include "manager/state/known_devices.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "test_support.h"

namespace bf {

// Readable failures instead of the bytes of each object.
void PrintTo(const KnownDevice& d, std::ostream* out) {
  *out << "{" << d.peer_id << " " << d.fingerprint << " \"" << d.name << "\" " << d.first_seen
       << "-" << d.last_seen << (d.verified ? " verified" : "") << (d.auto_accept ? " auto" : "")
       << "}";
}

namespace {

namespace fs = std::filesystem;

using TempDir = test::TempFolder;

// The fingerprint is derived from last_seen, so two entries for one peer id with different times
// also differ in their key, for example FP100 and FP300.
KnownDevice device(std::string peer_id, std::int64_t last_seen = 1000, bool verified = false) {
  return KnownDevice{std::move(peer_id),
                     "FP" + std::to_string(last_seen),
                     "Desk",
                     500,
                     last_seen,
                     verified,
                     false};
}

// Holds all seven members, each of them required; the bad entries below are variations of it.
constexpr std::string_view VALID_ENTRY =
    R"({"peerId":"p","fingerprint":"F","name":"n","firstSeen":1,"lastSeen":2,)"
    R"("verified":false,"autoAccept":false})";

// Takes the entries already joined by commas, without the surrounding brackets.
std::string file_with(std::string_view entries) {
  return R"({"version":1,"devices":[)" + std::string(entries) + "]}";
}

// Covers a negative time, the largest 64-bit time, both values of each flag, and an empty name,
// which is allowed although an empty peer id or fingerprint is not.
TEST(KnownDevices, WritesTheFormatAndReadsItBack) {
  KnownDevice a{"DESK-7-3fa8", "ABCD2345", "办公室 \"PC\"", -5, 1'765'000'000'123, true, true};
  KnownDevice b{"phone-1", "WXYZ", "", 0, 9'223'372'036'854'775'807, false, false};
  const std::string text = serialize_known_devices({a, b});
  EXPECT_EQ(text, R"({"version":1,"devices":[)"
                  R"({"peerId":"DESK-7-3fa8","fingerprint":"ABCD2345","name":"办公室 \"PC\"",)"
                  R"("firstSeen":-5,"lastSeen":1765000000123,"verified":true,"autoAccept":true},)"
                  R"({"peerId":"phone-1","fingerprint":"WXYZ","name":"","firstSeen":0,)"
                  R"("lastSeen":9223372036854775807,"verified":false,"autoAccept":false}]})");
  EXPECT_EQ(parse_known_devices(text), (std::vector<KnownDevice>{a, b}));
  EXPECT_EQ(serialize_known_devices({}), R"({"version":1,"devices":[]})");
  EXPECT_TRUE(parse_known_devices(serialize_known_devices({})).empty());
}

// A name that is not UTF-8 must not make the whole file unreadable and forget every key.
TEST(KnownDevices, NameThatIsNotUtf8StaysReadable) {
  KnownDevice a = device("p");
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xff escape.
  a.name =
      "a\xff"
      "b";
  auto back = parse_known_devices(serialize_known_devices({a}));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].name,
            "a\xEF\xBF\xBD"
            "b");
  // The fingerprint has to survive the repaired name, since losing it would forget the peer's key.
  EXPECT_EQ(back[0].fingerprint, a.fingerprint);
}

// The version must be the integer 1: text, a fraction or another number gives no devices, even if
// the entries are good. Member order and unknown members do not matter. Invalid UTF-8 already in
// the file is refused, whereas the serializer replaces it when writing.
TEST(KnownDevices, FileThatIsNotTheFormatGivesNone) {
  const std::string entry(VALID_ENTRY);
  struct Case {
    std::string_view name;
    std::string text;
    std::size_t devices;
  } cases[] = {
      {"the format", file_with(entry), 1},
      {"whitespace and other members", " {\"x\":0, \"devices\":[" + entry + "],\"version\":1}\n",
       1},
      {"empty file", "", 0},
      {"array", "[" + entry + "]", 0},
      {"no version", R"({"devices":[)" + entry + "]}", 0},
      {"another version", R"({"version":2,"devices":[)" + entry + "]}", 0},
      {"version as text", R"({"version":"1","devices":[)" + entry + "]}", 0},
      {"version as fraction", R"({"version":1.5,"devices":[)" + entry + "]}", 0},
      {"no devices", R"({"version":1})", 0},
      {"devices not a list", R"({"version":1,"devices":{"p":)" + entry + "}}", 0},
      {"trailing characters", file_with(entry) + "x", 0},
      {"truncated", file_with(entry).substr(0, 60), 0},
      {"not UTF-8", file_with(entry).replace(file_with(entry).find("\"n\""), 3, "\"\xff\""), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_known_devices(c.text).size(), c.devices);
  }
}

// Members have no fallbacks here: one that is missing, of the wrong type or out of range drops its
// entry, and so does an empty peer id or fingerprint.
TEST(KnownDevices, SkipsUnusableEntriesAndKeepsTheRest) {
  // Each of these replaces one member of a valid entry, or is no entry at all.
  const std::string bad[] = {
      R"(42)",
      R"(null)",
      R"(["p","F"])",
      R"({"fingerprint":"F","name":"n","firstSeen":1,"lastSeen":2,"verified":false,"autoAccept":false})",
      R"({"peerId":"","fingerprint":"F","name":"n","firstSeen":1,"lastSeen":2,"verified":false,"autoAccept":false})",
      R"({"peerId":7,"fingerprint":"F","name":"n","firstSeen":1,"lastSeen":2,"verified":false,"autoAccept":false})",
      R"({"peerId":"p","name":"n","firstSeen":1,"lastSeen":2,"verified":false,"autoAccept":false})",
      R"({"peerId":"p","fingerprint":"","name":"n","firstSeen":1,"lastSeen":2,"verified":false,"autoAccept":false})",
      R"({"peerId":"p","fingerprint":null,"name":"n","firstSeen":1,"lastSeen":2,"verified":false,"autoAccept":false})",
      R"({"peerId":"p","fingerprint":"F","firstSeen":1,"lastSeen":2,"verified":false,"autoAccept":false})",
      R"({"peerId":"p","fingerprint":"F","name":3,"firstSeen":1,"lastSeen":2,"verified":false,"autoAccept":false})",
      R"({"peerId":"p","fingerprint":"F","name":"n","lastSeen":2,"verified":false,"autoAccept":false})",
      R"({"peerId":"p","fingerprint":"F","name":"n","firstSeen":1.5,"lastSeen":2,"verified":false,"autoAccept":false})",
      R"({"peerId":"p","fingerprint":"F","name":"n","firstSeen":"1","lastSeen":2,"verified":false,"autoAccept":false})",
      R"({"peerId":"p","fingerprint":"F","name":"n","firstSeen":1,"verified":false,"autoAccept":false})",
      R"({"peerId":"p","fingerprint":"F","name":"n","firstSeen":1,"lastSeen":9223372036854775808,"verified":false,"autoAccept":false})",
      R"({"peerId":"p","fingerprint":"F","name":"n","firstSeen":1,"lastSeen":2,"autoAccept":false})",
      R"({"peerId":"p","fingerprint":"F","name":"n","firstSeen":1,"lastSeen":2,"verified":1,"autoAccept":false})",
      R"({"peerId":"p","fingerprint":"F","name":"n","firstSeen":1,"lastSeen":2,"verified":false})",
      R"({"peerId":"p","fingerprint":"F","name":"n","firstSeen":1,"lastSeen":2,"verified":false,"autoAccept":"true"})",
  };
  for (const std::string& entry : bad) {
    SCOPED_TRACE(entry);
    // This check on the entry alone is the decisive one. Many bad entries share the peer id "p"
    // with the valid entry, so one wrongly accepted would be replaced by the later entry below and
    // go unnoticed.
    EXPECT_TRUE(parse_known_devices(file_with(entry)).empty());
    // The bad entry comes first, so the parser must carry on after it.
    auto kept = parse_known_devices(file_with(entry + "," + std::string(VALID_ENTRY)));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0], (KnownDevice{"p", "F", "n", 1, 2, false, false}));
  }
}

// The later entry supplies the content but takes the place of the first, so the result is p, q and
// not q, p.
TEST(KnownDevices, PeerIdListedTwiceKeepsTheLaterEntry) {
  KnownDevice first = device("p", 100);
  KnownDevice other = device("q", 200);
  KnownDevice later = device("p", 300, true);
  std::string text = serialize_known_devices({first, other, later});
  EXPECT_EQ(parse_known_devices(text), (std::vector<KnownDevice>{later, other}));
}

TEST(KnownDevices, BoundingDropsTheOldestUnverifiedFirst) {
  std::vector<KnownDevice> devices;
  // Verified devices, the oldest of all.
  for (int i = 0; i < 10; ++i) devices.push_back(device("v" + std::to_string(i), i, true));
  // With the 10 verified devices this makes exactly 1000, the limit, so the first bounding must
  // change nothing. The times run from 1000 for u0 to 1989 for u989.
  for (int i = 0; i < 990; ++i) devices.push_back(device("u" + std::to_string(i), 1000 + i));
  std::vector<KnownDevice> full = devices;
  bound_known_devices(devices);
  EXPECT_EQ(devices, full);

  // Three newcomers, the middle one older than the rest: the three oldest unverified go.
  devices.push_back(device("new-a", 5000));
  devices.push_back(device("new-b", 999));
  devices.push_back(device("new-c", 5001));
  bound_known_devices(devices);
  ASSERT_EQ(devices.size(), MAX_KNOWN_DEVICES);
  std::vector<KnownDevice> expected(full.begin(), full.begin() + 10);
  // Of 1003 devices three must go: new-b at 999, u0 at 1000 and u1 at 1001. The last two sit at
  // indexes 10 and 11, hence the copy resumes at 12. The verified ones stay despite times of 0 to
  // 9.
  expected.insert(expected.end(), full.begin() + 12, full.end());
  expected.push_back(device("new-a", 5000));
  expected.push_back(device("new-c", 5001));
  EXPECT_EQ(devices, expected);
}

TEST(KnownDevices, BoundingDropsVerifiedOnlyWhenNoUnverifiedAreLeft) {
  std::vector<KnownDevice> verified;
  // Runs to 1000 inclusive, giving 1001 verified devices, one over the limit. Times fall from
  // 10000 to 9000, so the oldest is the last element.
  for (int i = 0; i <= 1000; ++i) {
    verified.push_back(device("v" + std::to_string(i), 10'000 - i, true));
  }
  std::vector<KnownDevice> devices = verified;
  // Placed in the middle, so removing it must close the gap without disturbing the order around
  // it.
  devices.insert(devices.begin() + 500, device("old", 1));
  devices.push_back(device("newest", 20'000));
  bound_known_devices(devices);
  // Both unverified went, the newest of all too, and then the oldest verified (the last).
  verified.pop_back();
  EXPECT_EQ(devices, verified);
}

TEST(KnownDevices, SaveWritesWhatLoadReadsBack) {
  TempDir dir;
  EXPECT_TRUE(load_known_devices(dir.path()).empty());

  std::vector<KnownDevice> devices;
  // Two over the limit, with times rising from 2000, so p0 is the oldest.
  for (int i = 0; i < 1002; ++i) devices.push_back(device("p" + std::to_string(i), 2000 + i));
  // Without this flag p0 would be the first to go; with it, p1 and p2 are dropped instead.
  devices[0].verified = true;
  devices[0].auto_accept = true;
  ASSERT_TRUE(save_known_devices(dir.path(), devices));

  auto text = read_file(dir.path() / KNOWN_DEVICES_FILE);
  ASSERT_TRUE(text);
  auto loaded = parse_known_devices(*text);
  // Saving leaves the caller's list at 1002, so it is bounded here before it is compared with the
  // file.
  bound_known_devices(devices);
  EXPECT_EQ(loaded, devices);
  EXPECT_EQ(load_known_devices(dir.path()), devices);
  EXPECT_EQ(loaded.size(), MAX_KNOWN_DEVICES);
  EXPECT_EQ(loaded[0].peer_id, "p0");  // verified, kept though the oldest
  EXPECT_EQ(loaded[1].peer_id, "p3");

  // An empty list is saved like any other and replaces the earlier devices.
  ASSERT_TRUE(save_known_devices(dir.path(), {}));
  EXPECT_TRUE(load_known_devices(dir.path()).empty());

  // A folder that does not exist makes the save fail, and the caller learns of it from the result.
  auto nowhere = save_known_devices(dir.path() / "missing", devices);
  EXPECT_FALSE(nowhere);
}

}  // namespace
}  // namespace bf
