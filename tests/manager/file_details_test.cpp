// What the hello's capabilities add to a file: its modification time and a checksum of its
// bytes. Between two engines, from a raw peer that speaks them (and gets them wrong), and with
// a raw peer that speaks only the plain protocol, which must see none of it.
#include <gmock/gmock.h>

#include <chrono>
#include <set>
#include <string>

#include "engine_fixture.h"
#include "manager/engine/command_loop.h"
#include "manager/transfers/receive.h"

namespace bf::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// 2020-01-02 03:04:05.678 UTC, far from any clock a test runs under.
constexpr std::int64_t OLD_TIME_MS = 1577934245678;
// The standard's own example: SHA-256 of "abc".
constexpr const char* ABC_SHA256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// How finely the standard library reads and sets a file's time: the Windows one uses the C
// runtime's whole seconds.
#ifdef _WIN32
constexpr std::int64_t TIME_STEP_MS = 1000;
#else
constexpr std::int64_t TIME_STEP_MS = 1;
#endif

std::int64_t modified_ms(const std::filesystem::path& path) {
  const auto written = std::filesystem::last_write_time(path);
  const auto since_1970 = std::chrono::file_clock::to_sys(written).time_since_epoch();
  return std::chrono::duration_cast<milliseconds>(since_1970).count();
}

void set_modified_ms(const std::filesystem::path& path, std::int64_t ms) {
  const system_clock::time_point when{milliseconds(ms)};
  std::filesystem::last_write_time(
      path, std::chrono::file_clock::from_sys(
                std::chrono::time_point_cast<std::filesystem::file_time_type::duration>(when)));
}

std::int64_t now_in_ms() {
  return std::chrono::duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

const std::vector<std::uint8_t> ABC{'a', 'b', 'c'};

// Engine A sends to engine B, both speaking every capability.
class FileDetails : public ConnectedEngines {};

TEST_F(FileDetails, FilesArriveWithTheirModificationTimes) {
  const auto files = home.path() / "files";
  std::filesystem::create_directories(files);
  // An empty file, one within a chunk, one across several.
  const std::size_t sizes[] = {0, 1000, 200000};
  std::vector<std::filesystem::path> paths;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    paths.push_back(files / ("dated" + std::to_string(i) + ".bin"));
    write_file(paths.back(), pattern_bytes(sizes[i], static_cast<std::uint32_t>(i)));
    set_modified_ms(paths.back(), OLD_TIME_MS + static_cast<std::int64_t>(i) * 86400000);
  }
  execute_command(*a, SendFiles{std::nullopt, paths});
  ASSERT_TRUE(wait_until([&] { return copy_snapshot(*b).offers.size() == paths.size(); }));
  for (const auto& offer : copy_snapshot(*b).offers) {
    execute_command(*b, AcceptOffer{offer.offer_key});
  }
  for (const auto& path : paths) {
    SCOPED_TRACE(path.filename().string());
    const std::string name = path.filename().string();
    std::optional<TransferRecord> got;
    ASSERT_TRUE(wait_until([&] {
      got = find_record(*b, [&](const TransferRecord& r) {
        return r.name == name && r.state == state_word::COMPLETED;
      });
      return got.has_value();
    }));
    ASSERT_TRUE(got->location_path);
    EXPECT_EQ(read_file(*got->location_path), read_file(path));
    EXPECT_EQ(modified_ms(*got->location_path), modified_ms(path));
  }
}

// A raw peer that speaks the capabilities, sending "abc" with what it states about it.
class StatedDetails : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    peer = std::make_unique<FakePeer>(port());
    ASSERT_TRUE(peer->read_type(wire::HELLO));
    const std::string_view caps[] = {wire::CAP_MTIME, wire::CAP_SHA256};
    peer->send(build_hello("Phone-77", "Phone", caps));
    ASSERT_TRUE(wait_until([&] {
      auto p = find_peer(*engine, "Phone-77");
      return p && p->status == PeerStatus::Connected;
    }));
  }
  // One whole transfer of "abc" with these members added to fileStart and fileEnd; the record
  // it ended with.
  std::optional<TransferRecord> receive_abc(const std::string& id, const nlohmann::json& start,
                                            const nlohmann::json& end) {
    peer->send(build_file_offer(id, id + ".txt", ABC.size(), "text/plain"));
    EXPECT_TRUE(wait_until([&] { return !copy_snapshot(*engine).offers.empty(); }));
    execute_command(*engine, AcceptOffer{id});
    EXPECT_TRUE(peer->read_type(wire::FILE_ACCEPT));
    auto file_start = build_file_start(id, id + ".txt", ABC.size(), "text/plain");
    file_start.update(start);
    peer->send(file_start);
    peer->send_chunk(id, ABC);
    auto file_end = build_transfer_message(wire::FILE_END, id);
    file_end.update(end);
    peer->send(file_end);
    std::optional<TransferRecord> record;
    wait_until([&] {
      record = find_record(*engine, [&](const TransferRecord& r) {
        return r.name.starts_with(id) &&
               (r.state == state_word::COMPLETED || r.state == state_word::FAILED);
      });
      return record.has_value();
    });
    return record;
  }
  bool received_folder_is_empty() const { return std::filesystem::is_empty(engine->received_dir); }

  std::unique_ptr<FakePeer> peer;
};

TEST_F(StatedDetails, AChecksumThatDoesNotMatchFailsTheFileAndLeavesNothing) {
  struct Case {
    std::string id;
    nlohmann::json end;
    bool arrives;
  };
  std::string wrong = ABC_SHA256;
  wrong[10] = wrong[10] == '0' ? '1' : '0';
  std::string upper = ABC_SHA256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"right", {{wire::SHA256, ABC_SHA256}}, true},
      {"upper-case", {{wire::SHA256, upper}}, true},
      {"one-digit-off", {{wire::SHA256, wrong}}, false},
      // A peer that speaks checksums and states none proves nothing about the bytes.
      {"missing", nlohmann::json::object(), false},
      {"short", {{wire::SHA256, std::string(ABC_SHA256).substr(1)}}, false},
      {"not-hex", {{wire::SHA256, std::string(64, 'g')}}, false},
      {"a-number", {{wire::SHA256, 12345}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto record = receive_abc(c.id, nlohmann::json::object(), c.end);
    ASSERT_TRUE(record);
    if (c.arrives) {
      EXPECT_EQ(record->state, state_word::COMPLETED);
      ASSERT_TRUE(record->location_path);
      EXPECT_EQ(read_file(*record->location_path), ABC);
      std::filesystem::remove(*record->location_path);
    } else {
      EXPECT_EQ(record->state, state_word::FAILED);
      EXPECT_EQ(record->error_message, FILE_DAMAGED);
      EXPECT_FALSE(record->location_path);
    }
    // Neither the damaged file nor its hidden partial stays behind.
    EXPECT_TRUE(received_folder_is_empty());
    // The connection serves on.
    EXPECT_EQ(find_peer(*engine, "Phone-77")->status, PeerStatus::Connected);
  }
}

TEST_F(StatedDetails, AStatedTimeWithinRangeIsKeptAndAnyOtherIgnored) {
  struct Case {
    std::string id;
    nlohmann::json modified_at;
    std::optional<std::int64_t> kept;  // nullopt: the file has the time it was written
  };
  const Case cases[] = {
      {"old", OLD_TIME_MS, OLD_TIME_MS},
      {"epoch", 0, 0},
      // 2037-12-31: ahead, yet within what every file system and Wine store.
      {"late", 2145830400000, 2145830400000},
      {"before-1970", -1, std::nullopt},
      {"after-9999", MAX_MODIFIED_AT_MS + 1, std::nullopt},
      {"as-text", std::to_string(OLD_TIME_MS), std::nullopt},
      {"with-fraction", 1577934245678.5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto before = now_in_ms();
    auto record =
        receive_abc(c.id, {{wire::MODIFIED_AT, c.modified_at}}, {{wire::SHA256, ABC_SHA256}});
    ASSERT_TRUE(record);
    ASSERT_EQ(record->state, state_word::COMPLETED);
    ASSERT_TRUE(record->location_path);
    const auto modified = modified_ms(*record->location_path);
    if (c.kept) {
      EXPECT_EQ(modified / TIME_STEP_MS, *c.kept / TIME_STEP_MS);
    } else {
      // Written during this case; a second of slack for file systems with coarse times.
      EXPECT_GE(modified, before - 1000);
      EXPECT_LE(modified, now_in_ms() + 1000);
    }
    std::filesystem::remove(*record->location_path);
  }
}

TEST_F(StatedDetails, TheSenderStatesTimeAndChecksumToAPeerThatSpeaksThem) {
  const auto path = home.path() / "abc.txt";
  write_file(path, ABC);
  set_modified_ms(path, OLD_TIME_MS);
  execute_command(*engine, SendFiles{std::nullopt, {path}});
  // As the file has it (whole seconds where the library sets no finer time).
  const std::int64_t stated = modified_ms(path);
  EXPECT_EQ(stated / TIME_STEP_MS, OLD_TIME_MS / TIME_STEP_MS);
  auto offer = peer->read_type(wire::FILE_OFFER);
  ASSERT_TRUE(offer);
  EXPECT_EQ(signed_member(*offer, wire::MODIFIED_AT), stated);
  const std::string id = *text_member(*offer, wire::TRANSFER_ID);
  peer->send(build_transfer_message(wire::FILE_ACCEPT, id));
  auto start = peer->read_type(wire::FILE_START);
  ASSERT_TRUE(start);
  EXPECT_EQ(signed_member(*start, wire::MODIFIED_AT), stated);
  auto end = peer->read_type(wire::FILE_END);
  ASSERT_TRUE(end);
  EXPECT_EQ(string_member(*end, wire::SHA256), ABC_SHA256);
}

// The members of the next control message of this type as it was on the wire, before any
// decoding could drop one.
std::optional<std::set<std::string>> wire_members(FakePeer& peer, std::string_view type) {
  for (;;) {
    auto payload = peer.read_payload();
    if (!payload) return std::nullopt;
    if ((*payload)[0] != 1) continue;
    auto message = nlohmann::json::parse(payload->begin() + 1, payload->end(), nullptr, false);
    if (!message.is_object() || message.value("type", "") != type) continue;
    std::set<std::string> keys;
    for (const auto& item : message.items()) keys.insert(item.key());
    return keys;
  }
}

// A peer that speaks only the plain protocol gets exactly the plain messages.
TEST_F(EngineTest, APeerWithoutCapabilitiesSeesNoTimeAndNoChecksum) {
  auto peer = greeted_peer("Old-1");
  const auto path = home.path() / "abc.txt";
  write_file(path, ABC);
  set_modified_ms(path, OLD_TIME_MS);
  execute_command(*engine, SendFiles{std::nullopt, {path}});
  const std::set<std::string> described{"mimeType", "name", "size", "transferId", "type"};
  EXPECT_EQ(wire_members(*peer, wire::FILE_OFFER), described);
  const auto id = copy_snapshot(*engine).transfers.at(0).id;
  peer->send(build_transfer_message(wire::FILE_ACCEPT, id));
  EXPECT_EQ(wire_members(*peer, wire::FILE_START), described);
  EXPECT_EQ(wire_members(*peer, wire::FILE_END), (std::set<std::string>{"transferId", "type"}));
}

}  // namespace
}  // namespace bf::test
