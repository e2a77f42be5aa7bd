// The file chooser against a fake portal on a private session bus, and against stand-in
// dialog tools when no portal answers.
#include <gtest/gtest.h>

#include <future>

#include "platform/desktop.h"
#include "platform/desktop_test_support.h"
#include "platform/file_uri.h"

namespace bf {
namespace {

using test::ChildProcess;
using Paths = std::vector<std::filesystem::path>;

class FileChooserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    std::filesystem::create_directory(bin_dir());
    dbus_daemon_ = test::find_program("dbus-daemon");
    // Only our stand-ins can be found: real tools would open real dialogs. Their scripts use
    // shell built-ins only.
    env_.set("PATH", bin_dir().string());
    env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path() / "no-bus").string());
  }
  void TearDown() override {
    portal_.reset();
    bus_.reset();
  }

  std::filesystem::path bin_dir() const { return dir_.path() / "bin"; }
  std::filesystem::path record() const { return dir_.path() / "record"; }

  // A bus daemon of our own: no service activation, so no real portal can start on it.
  void start_bus() {
    TearDown();
    const auto socket = dir_.path() / "bus";
    test::write_file(dir_.path() / "bus.conf",
                     "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                     "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>session</type><listen>unix:path=" +
                         socket.string() +
                         "</listen><policy context=\"default\"><allow send_destination=\"*\" "
                         "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                         "</policy></busconfig>\n");
    bus_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        dbus_daemon_, "--config-file=" + (dir_.path() / "bus.conf").string(), "--nofork",
        "--print-address=1"});
    auto address = bus_->read_line();
    ASSERT_TRUE(address.has_value()) << "dbus-daemon did not start";
    env_.set("DBUS_SESSION_BUS_ADDRESS", *address);
  }

  void start_portal(const std::string& mode, const std::vector<std::string>& uris = {}) {
    start_bus();
    std::vector<std::string> argv = {BF_BINARY_DIR "/tests/platform/bf_fake_file_chooser_portal",
                                     record().string(), mode};
    argv.insert(argv.end(), uris.begin(), uris.end());
    portal_ = std::make_unique<ChildProcess>(argv);
    ASSERT_EQ(portal_->read_line(), std::optional<std::string>("ready"));
  }

  // choose_files blocks like a modal dialog; a test that gets no answer in time ends the bus,
  // which ends the wait.
  std::optional<Paths> choose_files_bounded() {
    auto result = std::async(std::launch::async, [] { return choose_files(); });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the file chooser did not return";
      portal_.reset();
      bus_.reset();
    }
    return result.get();
  }

  test::TempDir dir_;
  test::EnvOverride env_;
  std::string dbus_daemon_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> portal_;
};

TEST_F(FileChooserTest, PortalAnswerGivesDecodedPathsInOrder) {
  // A portal that quits right after answering has still answered.
  for (const char* mode : {"answer-then-leave", "answer"}) {
    SCOPED_TRACE(mode);
    start_portal(mode, {"file:///home/u/My%20Notes.txt", "file://localhost/tmp/%E7%85%A7.jpg"});
    EXPECT_EQ(choose_files_bounded(), (Paths{"/home/u/My Notes.txt", "/tmp/\xE7\x85\xA7.jpg"}));
  }

  const std::string call = test::read_file(record());
  EXPECT_NE(call.find("title=\n"), std::string::npos) << call;
  EXPECT_NE(call.find("multiple=1\n"), std::string::npos) << call;
  EXPECT_NE(call.find("filter=All Files|0|*\n"), std::string::npos) << call;
  EXPECT_NE(call.find("handle_token=brackenfly"), std::string::npos) << call;
}

TEST_F(FileChooserTest, PortalAnswersThatGiveNoPaths) {
  struct Case {
    const char* name;
    const char* mode;
    std::vector<std::string> uris;
  };
  const Case cases[] = {
      {"cancelled", "cancel", {"file:///tmp/a"}},
      {"one remote file spoils all", "answer", {"file:///tmp/a", "sftp://host/tmp/b"}},
      {"a file on another host", "answer", {"file://otherhost/tmp/a"}},
      {"portal leaves without answering", "vanish", {}},
  };
  // A portal that has taken the request decides; the dialog tools must not be asked.
  test::write_script(bin_dir() / "zenity", "echo /tmp/from-zenity\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_portal(c.mode, c.uris);
    EXPECT_EQ(choose_files_bounded(), Paths{});
  }
}

TEST_F(FileChooserTest, OnlyThePortalThatTookTheRequestIsBelieved) {
  start_portal("forged", {"file:///tmp/picked"});
  EXPECT_EQ(choose_files_bounded(), Paths{"/tmp/picked"});
}

TEST_F(FileChooserTest, WithoutPortalZenityIsAsked) {
  start_bus();  // a bus on which nobody owns the portal's name
  // zenity joins paths with the separator it was given; a line feed in a name stays intact.
  test::write_script(bin_dir() / "zenity",
                     "echo \"$@\" > '" + record().string() +
                         "'\n"
                         "for a; do case $a in --separator=*) s=${a#--separator=};; esac; done\n"
                         "printf '/tmp/a b/one.txt%s/tmp/line\\nbreak%s/tmp/x\\n' \"$s\" \"$s\"\n");
  EXPECT_EQ(choose_files_bounded(), (Paths{"/tmp/a b/one.txt", "/tmp/line\nbreak", "/tmp/x"}));
  EXPECT_EQ(test::read_file(record()), "--file-selection --multiple --separator=/\n");
}

TEST_F(FileChooserTest, DialogToolsInTurn) {
  struct Case {
    const char* name;
    const char* zenity;   // script body, or nullptr for no zenity at all
    const char* kdialog;  // script body
    Paths want;
  };
  const Case cases[] = {
      {"zenity cancelled", "exit 1\n", "echo /tmp/k\n", {}},
      {"zenity fails", "exit 255\n", "echo /tmp/k\n", {}},
      {"zenity prints a relative path", "echo tmp/a\n", "echo /tmp/k\n", {}},
      {"no zenity: kdialog, one path per line",
       nullptr,
       "printf '/tmp/k 1\\n/tmp/k2\\n'\n",
       {"/tmp/k 1", "/tmp/k2"}},
      {"no zenity, kdialog cancelled", nullptr, "exit 1\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(bin_dir() / "zenity");
    if (c.zenity) test::write_script(bin_dir() / "zenity", c.zenity);
    test::write_script(bin_dir() / "kdialog", c.kdialog);
    EXPECT_EQ(choose_files_bounded(), c.want);
  }
}

TEST_F(FileChooserTest, NoBusNoToolsMeansNoChooser) {
  env_.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  env_.set("XDG_RUNTIME_DIR", dir_.path().string());
  EXPECT_EQ(choose_files_bounded(), std::nullopt);
}

TEST(FileUri, LocalPaths) {
  struct Case {
    const char* uri;
    std::optional<std::filesystem::path> want;
  };
  const Case cases[] = {
      {"file:///a/b%20c", "/a/b c"},
      {"FILE://LocalHost/a", "/a"},
      {"file:///a%25", "/a%"},
      {"file:///a%2Fb", std::nullopt},
      {"file:///a%2", std::nullopt},
      {"file:///a%zz", std::nullopt},
      {"file:///a%00b", std::nullopt},
      {"file:///a#frag", std::nullopt},
      {"file:/a", std::nullopt},
      {"file://", std::nullopt},
      {"http://localhost/a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(local_path_from_file_uri(c.uri), c.want);
  }
}

}  // namespace
}  // namespace bf
