// The key file's permissions and the fingerprint as other tools compute it; Linux alone, as
// both lean on the system (the file mode, the openssl and base32 programs).
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "manager/state/device_identity.h"
#include "platform/files.h"
#include "test_support.h"

namespace bf {
namespace {

namespace fs = std::filesystem;

class KeyFileTest : public ::testing::Test {
 protected:
  KeyFileTest() { dir = test::make_temp_folder("bf-identity-"); }
  ~KeyFileTest() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  mode_t key_file_mode() const {
    struct stat st {};
    return ::stat((dir / DEVICE_KEY_FILE).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  fs::path dir;
};

// Under a umask that takes nothing away, what the program asks for is what the file gets.
class PermissiveUmask {
 public:
  PermissiveUmask() : old_(::umask(0)) {}
  ~PermissiveUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[256];
  for (std::size_t n; (n = ::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

TEST_F(KeyFileTest, NewAndReplacedKeyFilesAreTheUsersAlone) {
  PermissiveUmask umask;
  (void)load_or_create_device_identity(dir);
  EXPECT_EQ(key_file_mode(), 0600u);

  ASSERT_TRUE(replace_file(dir / DEVICE_KEY_FILE, "damaged", Durability::Atomic));
  ASSERT_EQ(key_file_mode(), 0666u);
  EXPECT_TRUE(load_or_create_device_identity(dir).replaced);
  EXPECT_EQ(key_file_mode(), 0600u);
}

TEST_F(KeyFileTest, FingerprintIsWhatOpensslComputesForTheKey) {
  if (output_of("command -v openssl base32").empty()) GTEST_SKIP() << "no openssl or base32";
  DeviceIdentity identity = load_or_create_device_identity(dir).identity;
  const std::string expected =
      output_of("openssl pkey -in '" + (dir / DEVICE_KEY_FILE).string() +
                "' -pubout -outform DER | openssl dgst -sha256 -binary | base32 -w0 | tr -d =");
  EXPECT_EQ(identity.fingerprint, expected);
  EXPECT_EQ(expected.size(), 52u);
}

}  // namespace
}  // namespace bf
