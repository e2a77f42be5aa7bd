/*
 * Pins the text format of the transfer history byte for byte, then what the parser accepts, drops
 * or fills in, and last how saving and loading behave on a real folder. The text tests call the
 * serializer and parser directly and pass a fixed clock, so a fallback start time can be compared
 * exactly. The fixture tests go through engine state: they put records in the engine's list, save,
 * and compare the file with the serializer's output for the same records. Loading does more than
 * undo a save, since unfinished transfers come back as failures.
 */
#include "manager/state/history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/files.h"
#include "test_support.h"

namespace bf {
namespace {

namespace fs = std::filesystem;

// Differs from the start times the tests write, so a result equal to it shows that the fallback
// was taken.
constexpr std::int64_t NOW = 1'765'000'000'000;

using TempDir = test::TempFolder;

// Binary mode keeps line ends as stored. A file that cannot be opened gives an empty string, so
// the comparison fails instead of throwing.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The optional group and location members stay unset. Progress is 1.0 whatever the state, so tests
// of failed or unfinished records set their own.
TransferRecord record(std::string id, std::string state = "COMPLETED") {
  TransferRecord r;
  r.id = std::move(id);
  r.name = "a.txt";
  r.peer_name = "Office";
  r.direction = "SENDING";
  r.progress = 1.0;
  r.state = std::move(state);
  r.started_at = 1000;
  return r;
}

// A valid element with `extra` members spliced in before the closing brace.
std::string element(std::string_view members) {
  // These three members are the ones an element cannot do without. The added text must begin with
  // its own comma, as in ,"name":"x".
  return std::string(R"({"id":"r","direction":"RECEIVING","state":"COMPLETED")") +
         std::string(members) + "}";
}

// Between them the three records show that unset optional members are left out, while
// error_message is written even when empty.
TEST(SerializeHistory, WritesExactBytes) {
  TransferRecord a = record("a1");
  a.name = "tab\there \"q\" 照片/1.jpg";
  a.peer_name = "Desk\\PC";
  a.progress = 0.25;
  a.error_message = "";
  a.started_at = 1'700'000'000'123;
  a.location_mime_type = "image/jpeg";

  TransferRecord b = record("b2", "FAILED");
  // The first literal is exactly 9 bytes: three letters and six control characters. DEL is added
  // apart because JSON requires escapes only below 0x20, so it must come out as a raw byte.
  b.name = std::string("ctl\x01\x1f\b\f\r\n", 9) + "\x7f";
  b.direction = "RECEIVING";
  b.progress = 0.0;
  b.error_message = "连接已断开：reset";
  b.started_at = -5;
  b.group_id = "g-1";
  b.location_uri = "content://x";
  b.location_path = "/home/u/Downloads/Brackenfly/a b.mov";

  TransferRecord c = record("c3");
  c.progress = 1.0;
  c.started_at = 0;

  const std::string expected =
      R"([{"id":"a1","name":"tab\there \"q\" 照片/1.jpg","peer_name":"Desk\\PC",)"
      R"("direction":"SENDING","progress":0.25,"state":"COMPLETED","error_message":"",)"
      R"("started_at":1700000000123,"location_mime_type":"image/jpeg"},)"
      R"({"id":"b2","name":"ctl\u0001\u001f\b\f\r\n)"
      "\x7f"
      R"(","peer_name":"Office","direction":"RECEIVING","progress":0.0,"state":"FAILED",)"
      R"("error_message":"连接已断开：reset","started_at":-5,"group_id":"g-1",)"
      R"("location_uri":"content://x","location_path":"/home/u/Downloads/Brackenfly/a b.mov"},)"
      R"({"id":"c3","name":"a.txt","peer_name":"Office","direction":"SENDING","progress":1.0,)"
      R"("state":"COMPLETED","error_message":"","started_at":0}])";
  EXPECT_EQ(serialize_history({a, b, c}), expected);
  EXPECT_EQ(serialize_history({}), "[]");
}

// A whole value keeps its ".0" and so still reads as a fraction; a small one may use an exponent
// instead.
TEST(SerializeHistory, ProgressIsShortestRoundTripWithFraction) {
  struct Case {
    double value;
    std::string_view want;
  } cases[] = {
      {0.0, "0.0"},   {1.0, "1.0"}, {0.5, "0.5"}, {0.1, "0.1"}, {1.0 / 3, "0.3333333333333333"},
      {1e-7, "1e-07"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    TransferRecord r = record("p");
    r.progress = c.value;
    std::string text = serialize_history({r});
    // The closing comma makes this match the whole number: without it, "0.1" would also be found
    // in 0.10000000000000001.
    EXPECT_NE(text.find("\"progress\":" + std::string(c.want) + ","), std::string::npos) << text;
    auto back = parse_history(text, NOW);
    ASSERT_EQ(back.size(), 1u);
    // Exact equality is right here, because shortest round-trip text must parse back to the same
    // double.
    EXPECT_EQ(back[0].progress, c.value);
  }
}

// A Linux file name need not be UTF-8; one such name must not make the whole file unreadable.
TEST(SerializeHistory, ReplacesInvalidUtf8SoTheFileStaysReadable) {
  TransferRecord r = record("bad");
  // 0xFF can never occur in UTF-8, 0xC3 lacks its second byte, and 0xE6 0x97 is a three-byte
  // character cut short. The cut character yields one replacement per byte, so four are expected
  // in all.
  r.name = "a\xff\xc3(b\xe6\x97";
  std::string text = serialize_history({r});
  EXPECT_NE(text.find("\"name\":\"a\xEF\xBF\xBD\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD\""),
            std::string::npos)
      << text;
  EXPECT_EQ(parse_history(text, NOW).size(), 1u);
}

// A fault anywhere costs the whole file: "[valid] x" gives 0 records, not the 1 read before the
// fault.
TEST(ParseHistory, WholeFileMustBeOneArray) {
  const std::string valid = element("");
  struct Case {
    std::string_view name;
    std::string text;
    std::size_t records;
  } cases[] = {
      {"empty array", "[]", 0},
      {"object", "{}", 0},
      {"number", "42", 0},
      {"empty file", "", 0},
      {"whitespace around", " \r\n\t[" + valid + "]\n ", 1},
      {"trailing characters", "[" + valid + "] x", 0},
      {"second array", "[" + valid + "][]", 0},
      {"unterminated", "[" + valid, 0},
      {"trailing comma", "[" + valid + ",]", 0},
      {"byte-order mark", "\xEF\xBB\xBF[" + valid + "]", 0},
      {"not UTF-8",
       "[" +
           element(R"(,"name":"a)"
                   "\xff"
                   R"(")") +
           "]",
       0},
      {"comment", "/**/[" + valid + "]", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_history(c.text, NOW).size(), c.records);
  }
}

// The good element comes last, so the parser has to get past every bad one to reach it. State
// words are matched by exact case: "completed" is refused.
TEST(ParseHistory, DropsUnusableElementsAndKeepsTheRest) {
  const std::string bad[] = {
      R"(42)",
      R"("COMPLETED")",
      R"(null)",
      R"([])",
      R"({"id":"r","direction":"RECEIVING","state":"DONE"})",
      R"({"id":"r","direction":"RECEIVING","state":"completed"})",
      R"({"id":"r","direction":"RECEIVING","state":3})",
      R"({"id":"r","direction":"RECEIVING"})",
      R"({"id":"r","direction":"UP","state":"FAILED"})",
      R"({"id":"r","state":"FAILED"})",
      R"({"id":"","direction":"SENDING","state":"FAILED"})",
      R"({"id":7,"direction":"SENDING","state":"FAILED"})",
      R"({"direction":"SENDING","state":"FAILED"})",
  };
  std::string text = "[";
  for (const std::string& b : bad) text += b + ",";
  text += R"({"id":"kept","direction":"SENDING","state":"FAILED"}])";
  auto records = parse_history(text, NOW);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, "kept");
}

TEST(ParseHistory, BuildsRecordsWithFallbacks) {
  auto load_one = [](const std::string& text) {
    auto records = parse_history("[" + text + "]", NOW);
    EXPECT_EQ(records.size(), 1u) << text;
    // An empty result is already reported above; the default record lets the remaining checks run
    // without indexing an empty vector.
    return records.empty() ? TransferRecord{} : records[0];
  };

  TransferRecord full =
      load_one(R"({"id":"x","name":"n","peer_name":"p","direction":"SENDING","progress":0.5,)"
               R"("state":"COMPLETED","error_message":"e","started_at":-42,"group_id":"g",)"
               R"("location_uri":"u","location_path":"/p","location_mime_type":"m","other":1})");
  // Initialized by position, so this list must follow the field order of TransferRecord. The
  // unknown member "other" leaves no trace.
  TransferRecord want{"x", "n", "p", "SENDING", 0.5, "COMPLETED", "e", -42, "g", "u", "/p", "m"};
  EXPECT_EQ(full, want);

  // Nothing can resume these after a restart, so they load as failures and the stored "old"
  // message is replaced.
  for (std::string_view state : {"WAITING", "TRANSFERRING"}) {
    TransferRecord r = load_one(R"({"id":"r","direction":"RECEIVING","state":")" +
                                std::string(state) + R"(","error_message":"old"})");
    EXPECT_EQ(r.state, "FAILED");
    EXPECT_EQ(r.error_message, "应用退出，传输未完成");
  }

  // An empty name falls back just as a missing one does. A message of the wrong type becomes
  // empty, and missing progress is 0.0 even though the state is COMPLETED.
  TransferRecord defaults = load_one(element(R"(,"name":"","error_message":5)"));
  EXPECT_EQ(defaults.name, "文件");
  EXPECT_EQ(defaults.peer_name, "未知设备");
  EXPECT_EQ(defaults.error_message, "");
  EXPECT_EQ(defaults.progress, 0.0);
  EXPECT_EQ(defaults.started_at, NOW);

  // Numbers are clamped to 0..1, so 3 gives 1.0 and -0.2 gives 0.0. Text and null are not
  // converted and count as 0.0.
  struct ProgressCase {
    std::string_view json;
    double want;
  } progress_cases[] = {{"3", 1.0},     {"-1", 0.0}, {"1.7", 1.0},     {"-0.2", 0.0},
                        {"0.25", 0.25}, {"1", 1.0},  {"\"0.5\"", 0.0}, {"null", 0.0}};
  for (const auto& c : progress_cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(load_one(element(R"(,"progress":)" + std::string(c.json))).progress, c.want);
  }

  // An integer that fits 64 signed bits is taken, down to INT64_MIN and up to INT64_MAX; one step
  // beyond either falls back to the clock instead of wrapping. 1.0 is refused too, because it is
  // written as a fraction.
  struct StartedCase {
    std::string_view json;
    std::int64_t want;
  } started_cases[] = {{"1.5", NOW},
                       {"1.0", NOW},
                       {"\"5\"", NOW},
                       {"-42", -42},
                       {"9223372036854775807", INT64_MAX},
                       {"-9223372036854775808", INT64_MIN},
                       {"9223372036854775808", NOW},
                       {"-9223372036854775809", NOW},
                       {"18446744073709551616", NOW}};
  for (const auto& c : started_cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(load_one(element(R"(,"started_at":)" + std::string(c.json))).started_at, c.want);
  }

  // Empty, null and wrongly typed values all end as unset, so a present optional never holds an
  // empty string from these.
  TransferRecord no_optionals = load_one(
      element(R"(,"group_id":"","location_uri":null,"location_path":7,"location_mime_type":[])"));
  EXPECT_FALSE(no_optionals.group_id);
  EXPECT_FALSE(no_optionals.location_uri);
  EXPECT_FALSE(no_optionals.location_path);
  EXPECT_FALSE(no_optionals.location_mime_type);
}

// The cut is made at the end of the list: id50 to id59 go.
TEST(ParseHistory, KeepsTheFirstFiftyInFileOrder) {
  std::vector<TransferRecord> sixty;
  for (int i = 0; i < 60; ++i) sixty.push_back(record("id" + std::to_string(i)));
  auto loaded = parse_history(serialize_history(sixty), NOW);
  ASSERT_EQ(loaded.size(), MAX_TRANSFERS);
  EXPECT_EQ(loaded.front().id, "id0");
  EXPECT_EQ(loaded.back().id, "id49");
}

// The folder is declared before the engine, so it is destroyed after it.
class HistoryFile : public ::testing::Test {
 protected:
  HistoryFile() { engine.config_dir = dir.path(); }
  fs::path file() const { return dir.path() / "transfer_history.json"; }

  TempDir dir;
  EngineState engine;
};

TEST_F(HistoryFile, SaveLoadSaveGivesTheSameBytes) {
  TransferRecord a = record("a");
  a.name = "名字\t\"x\"";
  a.progress = 0.1;
  a.started_at = -1;
  a.location_path = "/tmp/a";
  a.location_mime_type = "text/plain";
  TransferRecord b = record("b", "FAILED");
  b.direction = "RECEIVING";
  b.progress = 0.0;
  b.error_message = "对方拒绝接收";
  b.group_id = "g";
  b.location_uri = "content://y";
  engine.transfers = {a, b};
  save_history(engine);
  std::string first = read_all(file());
  EXPECT_EQ(first, serialize_history({a, b}));

  // A fresh engine, so the second save can draw only on what was loaded from the file.
  EngineState reloaded;
  reloaded.config_dir = dir.path();
  reloaded.transfers = load_history(dir.path());
  EXPECT_EQ(reloaded.transfers, engine.transfers);
  save_history(reloaded);
  EXPECT_EQ(read_all(file()), first);
}

TEST_F(HistoryFile, ReplacesTheFileAndLeavesNothingElseBehind) {
  // The temporary stream closes at the end of this statement, so the damaged text is on disk
  // before the save replaces it.
  std::ofstream(file()) << "[{\"damaged\"";
  engine.transfers = {record("one")};
  save_history(engine);
  engine.transfers.insert(engine.transfers.begin(), record("two"));
  save_history(engine);

  EXPECT_EQ(read_all(file()), serialize_history(engine.transfers));
  // Listing the folder would reveal a temporary file left over from replacing the old one.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"transfer_history.json"});
}

// A failed save neither throws, creates the folder, nor touches the records in memory.
TEST_F(HistoryFile, UnwritableFolderIsIgnored) {
  engine.config_dir = dir.path() / "missing";
  engine.transfers = {record("kept")};
  save_history(engine);
  EXPECT_FALSE(fs::exists(engine.config_dir));
  EXPECT_EQ(engine.transfers.size(), 1u);
}

TEST_F(HistoryFile, MissingFileLoadsEmpty) {
  EXPECT_TRUE(load_history(dir.path()).empty());
}

TEST_F(HistoryFile, LoadTurnsUnfinishedTransfersIntoFailures) {
  TransferRecord waiting = record("w", "WAITING");
  waiting.progress = 0.0;
  TransferRecord running = record("t", "TRANSFERRING");
  running.progress = 0.5;
  // Written without save_history, so the unfinished states reach the file exactly as serialized.
  ASSERT_TRUE(replace_file(file(), serialize_history({waiting, running}), Durability::Atomic));
  auto loaded = load_history(dir.path());
  ASSERT_EQ(loaded.size(), 2u);
  for (const TransferRecord& r : loaded) {
    EXPECT_EQ(r.state, "FAILED");
    EXPECT_EQ(r.error_message, "应用退出，传输未完成");
  }
  // The failure keeps how far the transfer had come.
  EXPECT_EQ(loaded[1].progress, 0.5);
}

}  // namespace
}  // namespace bf
