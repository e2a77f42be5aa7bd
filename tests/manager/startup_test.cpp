/*
 * Checks how start-up turns environment variables and the files in the configuration folder into a
 * device name, a peer id, folders and a stopped engine state. Single rules are tried through
 * tables of cases; other tests run create_engine_state with HOME pointing into a temporary folder.
 * Each test gets its own folder, and the variables the fixture saved are put back when it ends.
 * The environment belongs to the whole process, so no other thread may use these variables
 * meanwhile.
 */
#include "manager/state/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "manager/state/history.h"
#include "platform/environment.h"
#include "test_support.h"

namespace bf {
namespace {

namespace fs = std::filesystem;

// Sets or unsets variables for one test and puts the old values back afterwards.
class EnvGuard {
 public:
  // Only the names listed here are restored, so a variable changed through set() has to be among
  // them, and the guard must exist before the first change.
  explicit EnvGuard(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      saved_.push_back({name, env_text(name)});
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      test::set_env(name.c_str(), value ? value->c_str() : nullptr);
    }
  }
  static void set(const char* name, std::optional<std::string> value) {
    test::set_env(name, value ? value->c_str() : nullptr);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class StartupTest : public ::testing::Test {
 protected:
  StartupTest() {
    dir = fs::temp_directory_path() / ("bf-startup-" + new_uuid_text());
    fs::create_directories(dir);
  }
  ~StartupTest() override {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the whole test program.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  static std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path identity_file() const { return dir / "peer_identity.txt"; }

  fs::path dir;
  EnvGuard env{"HOME", "USERPROFILE", "COMPUTERNAME", "HOSTNAME"};
};

// The length test is needed beside the character test: empty text holds no wrong character and
// would pass that one alone.
bool is_four_hex(const std::string& s) {
  return s.size() == 4 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A set and valid HOME wins even when empty, then USERPROFILE, then the current folder. Text that
// is not UTF-8 counts as unset: HOME "/h\xff" with profile "/p" gives "/p".
TEST_F(StartupTest, HomeFolderRule) {
  using V = std::optional<std::string>;
  struct Case {
    std::string_view name;
    V home, profile;
    fs::path want;
  } cases[] = {
      {"HOME wins", "/h", "/p", "/h"},
      {"empty HOME used as is", "", "/p", ""},
      {"USERPROFILE next", std::nullopt, "/p", "/p"},
      {"HOME not UTF-8", "/h\xff", "/p", "/p"},
      {"neither", std::nullopt, std::nullopt, "."},
      {"neither valid", "\xc0\xaf", "\xed\xa0\x80", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard::set("HOME", c.home);
    EnvGuard::set("USERPROFILE", c.profile);
    EXPECT_EQ(home_folder(), c.want);
  }
  // An empty home must give relative paths; putting a slash between plain texts would make them
  // start at the root.
  AppPaths relative = app_paths("");
  EXPECT_EQ(relative.config_dir, fs::path(".config/brackenfly"));
  EXPECT_EQ(relative.received_dir, fs::path("Downloads/Brackenfly"));
}

// Blankness decides only whether a name is skipped; a name that is used keeps its spaces, as "
// PC1 " shows.
TEST_F(StartupTest, DeviceNameRule) {
  using V = std::optional<std::string>;
  struct Case {
    std::string_view name;
    V computer, host;
    std::string want;
  } cases[] = {
      {"COMPUTERNAME untrimmed", "  PC1 ", "box", "  PC1 "},
      {"blank COMPUTERNAME skipped", " \t ", "box", "box"},
      {"ideographic space is blank", "\xE3\x80\x80", "box", "box"},
      {"HOSTNAME alone", std::nullopt, "box", "box"},
      {"not UTF-8 skipped", "PC\xff", "box", "box"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard::set("COMPUTERNAME", c.computer);
    EnvGuard::set("HOSTNAME", c.host);
    EXPECT_EQ(device_name(), c.want);
  }
  EnvGuard::set("COMPUTERNAME", std::nullopt);
  EnvGuard::set("HOSTNAME", "   ");
  // With both variables unusable the answer depends on the machine, so the expected name is worked
  // out here: the system's host name or, if that is missing or blank, the fixed fallback.
  auto host = host_name();
  bool host_usable = host && host->find_first_not_of(" \t\r\n") != std::string::npos;
  EXPECT_EQ(device_name(), host_usable ? *host : std::string(fallback_device_name()));
}

// A stored suffix is kept if it is UTF-8 and has at least four bytes after trimming. Bytes count,
// not characters: the single emoji is four bytes and stays, while "ab\n" trims to two and is
// replaced.
TEST_F(StartupTest, IdentitySuffixRules) {
  struct Case {
    std::string_view name;
    std::optional<std::string> content;
    std::optional<std::string> kept;  // nullopt: a new suffix is made and written
  } cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"two letters and a line feed", "ab\n", std::nullopt},
      {"blank", " \n\t ", std::nullopt},
      {"not UTF-8", "ab\xff\xfe", std::nullopt},
      {"full UUID", "3fa85f64-5717-4562-b3fc-2c963f66afa6\n",
       "3fa85f64-5717-4562-b3fc-2c963f66afa6"},
      {"trimmed to four bytes", "  c0de \r\n", "c0de"},
      {"four bytes of one character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(identity_file());
    // The unnamed stream closes at the end of the statement, so the content is on disk before the
    // load reads it.
    if (c.content) std::ofstream(identity_file(), std::ios::binary) << *c.content;
    std::string suffix = load_or_create_identity_suffix(dir);
    if (c.kept) {
      EXPECT_EQ(suffix, *c.kept);
      EXPECT_EQ(read_all(identity_file()), *c.content);  // not rewritten
    } else {
      EXPECT_TRUE(is_four_hex(suffix)) << suffix;
      EXPECT_EQ(read_all(identity_file()), suffix);
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// The folder does not exist, so nothing can be stored; the caller still gets a usable suffix, and
// the folder is not made as a side effect.
TEST_F(StartupTest, UnwritableIdentityStillGivesASuffix) {
  EXPECT_TRUE(is_four_hex(load_or_create_identity_suffix(dir / "missing")));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(StartupTest, CreatesTheEngineState) {
  EnvGuard::set("HOME", dir.string());
  EnvGuard::set("COMPUTERNAME", "DESK-7");
  fs::path config = dir / ".config" / "brackenfly";
  fs::create_directories(config);
  std::ofstream(config / "peer_identity.txt") << "3fa8";
  TransferRecord unfinished{"t", "a.bin", "Office", "RECEIVING", 0.5, "TRANSFERRING",
                            "",  7,       {},       {},          {},  {}};
  std::ofstream(config / "transfer_history.json") << serialize_history({unfinished});

  auto engine = create_engine_state(
      StartupOptions{.discovery_enabled = false, .listen_port = 0, .home = {}, .received_dir = {}});
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->device_name, "DESK-7");
  EXPECT_EQ(engine->startup_peer_id, "DESK-7-3fa8");
  EXPECT_EQ(current_peer_id(*engine), "DESK-7-3fa8");
  EXPECT_EQ(engine->config_dir, config);
  EXPECT_EQ(engine->received_dir, dir / "Downloads" / "Brackenfly");
  EXPECT_TRUE(fs::is_directory(engine->received_dir));
  EXPECT_FALSE(engine->discovery_enabled);
  EXPECT_FALSE(engine->running);
  EXPECT_EQ(engine->generation, 0u);

  EngineSnapshot snapshot = copy_snapshot(*engine);
  EXPECT_EQ(snapshot.device_name, "DESK-7");
  ASSERT_EQ(snapshot.transfers.size(), 1u);
  // Loading turns the record saved in mid-transfer into a failed one, with a message that the
  // application quit before the transfer was complete.
  EXPECT_EQ(snapshot.transfers[0].state, "FAILED");
  EXPECT_EQ(snapshot.transfers[0].error_message, "应用退出，传输未完成");
  EXPECT_EQ(snapshot.transfers, engine->transfers);
}

// The key is made once and kept; one lost after devices were met with it (or damaged) is made
// anew and said once on the status line; an installation from before keys says nothing.
TEST_F(StartupTest, DeviceKeyIsKeptAndALostOneIsSaid) {
  EnvGuard::set("HOME", dir.string());
  const fs::path config = dir / ".config" / "brackenfly";
  // Each call acts as a new run of the program on the same folder; only the files carry anything
  // over.
  auto start = [] {
    StartupOptions options;
    options.discovery_enabled = false;
    return create_engine_state(options);
  };

  auto first = start();
  EXPECT_EQ(first->own_fingerprint.size(), 52u);
  EXPECT_FALSE(copy_snapshot(*first).status_text.has_value());
  EXPECT_EQ(start()->own_fingerprint, first->own_fingerprint);

  fs::remove(config / "device_key.pem");
  auto upgraded = start();
  EXPECT_FALSE(copy_snapshot(*upgraded).status_text.has_value()) << "no devices met: no news";
  EXPECT_NE(upgraded->own_fingerprint, first->own_fingerprint);

  // The device list is empty here: that the file exists is enough to make the missing key news.
  std::ofstream(config / "known_devices.json") << R"({"version":1,"devices":[]})";
  fs::remove(config / "device_key.pem");
  auto lost = start();
  EXPECT_TRUE(copy_snapshot(*lost).status_text.has_value());
  EXPECT_NE(lost->own_fingerprint, upgraded->own_fingerprint);
  EXPECT_FALSE(copy_snapshot(*start()).status_text.has_value()) << "said once";
}

TEST_F(StartupTest, StartsWithoutAUsableHome) {
  // A home that is a file: no folder can be made under it, start-up goes on regardless.
  fs::path file_home = dir / "file";
  std::ofstream(file_home) << "x";
  EnvGuard::set("HOME", file_home.string());
  auto engine = create_engine_state(StartupOptions{});
  ASSERT_TRUE(engine);
  EXPECT_TRUE(engine->transfers.empty());
  EXPECT_TRUE(engine->discovery_enabled);
  std::string id = engine->startup_peer_id;
  // This must stop the test on failure, as the unsigned subtractions below would wrap round for a
  // very short id. The last five bytes are the dash and the four-digit suffix, so more than five
  // also means a name that is not empty.
  ASSERT_GT(id.size(), 5u);
  EXPECT_TRUE(is_four_hex(id.substr(id.size() - 4)));
  EXPECT_EQ(id.substr(0, id.size() - 5), engine->device_name);
}

}  // namespace
}  // namespace bf
