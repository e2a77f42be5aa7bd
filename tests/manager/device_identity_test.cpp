/*
 * Checks that a device's key file yields a stable identity: a private key, a certificate over it
 * and a fingerprint of the public key. The helpers at the top read and write PEM and DER directly
 * through OpenSSL, so results of the identity code are compared with a second reading rather than
 * with itself. Most tests load from a temporary folder, often twice, because the second load shows
 * whether the first one stored what it returned. Damaged or mismatched files are built from the
 * halves of valid donor identities. Base32 encoding and the grouping of a fingerprint for display
 * are tested on fixed texts.
 */
#include "manager/state/device_identity.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "manager/state/base32.h"
#include "platform/files.h"
#include "test_support.h"

namespace bf {
namespace {

namespace fs = std::filesystem;

using TempDir = test::TempFolder;

// OpenSSL objects must go back to their own free functions, not to delete; these deleters let
// unique_ptr do that even when an ASSERT leaves a test early.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Certificate = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// The BIO reads straight from the string's memory without copying it, so the text must outlive the
// BIO. Text without a readable certificate gives a null pointer, which callers have to check.
Certificate read_certificate(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// No pass phrase callback is given, so this suits unencrypted keys only: OpenSSL's default for an
// encrypted one is to ask on the terminal.
Key read_key(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// The first call, with no buffer, only measures; the second one writes. A failed measurement
// leaves the vector empty.
std::vector<std::uint8_t> der_of(X509* certificate) {
  int size = i2d_X509(certificate, nullptr);
  std::vector<std::uint8_t> der(static_cast<std::size_t>(size > 0 ? size : 0));
  // i2d_X509 moves the pointer it is given past the bytes written, so it gets a copy of the start
  // address.
  unsigned char* out = der.data();
  i2d_X509(certificate, &out);
  return der;
}

std::string to_pem(X509* certificate) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), certificate);
  char* data = nullptr;
  // The data still belongs to the BIO. The returned string copies it before the BIO is freed at
  // the end of the function.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string to_pem(EVP_PKEY* key, const EVP_CIPHER* cipher = nullptr) {
  Bio bio(BIO_new(BIO_s_mem()));
  static unsigned char pass[] = "pass phrase";
  // Without a cipher the key is written unencrypted. With one, the length leaves out the array's
  // closing zero byte, which is not part of the phrase.
  PEM_write_bio_PrivateKey(bio.get(), key, cipher, cipher ? pass : nullptr,
                           cipher ? static_cast<int>(sizeof pass - 1) : 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A key of another type with a valid self-signed certificate over it.
std::string p256_key_and_certificate() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Certificate certificate(X509_new());
  X509_set_version(certificate.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
  auto* name = X509_get_subject_name(certificate.get());  // X509_NAME is also a macro of windows.h
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Brackenfly"), -1, -1, 0);
  // Issuer equal to subject is what makes the certificate self-issued.
  X509_set_issuer_name(certificate.get(), name);
  X509_set_pubkey(certificate.get(), key.get());
  // Signing comes last because the signature covers every field set above; a later change would
  // make it invalid.
  X509_sign(certificate.get(), key.get(), EVP_sha256());
  return to_pem(key.get()) + to_pem(certificate.get());
}

std::string file_text(const fs::path& path) {
  auto text = read_file(path);
  return text ? *text : std::string();
}

// A SHA-256 digest has 256 bits and a base32 character carries 5, so 51 characters hold 255 bits
// and a 52nd holds the last one. Padding is not accepted.
bool is_fingerprint_text(const std::string& text) {
  if (text.size() != 52) return false;
  for (char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

// The expected texts have no "=" padding. For "f", the bits 01100110 split into 01100 (12, "M")
// and 110, filled up to 11000 (24, "Y").
TEST(Base32, EncodesTheStandardsVectors) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "MY"},
      {"fo", "MZXQ"},
      {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"},
      // 256 bits: 51 whole groups, then one bit filled up with zeros ("10000").
      {std::string(32, '\xff'), std::string(51, '7') + "Q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base32_text(
                  std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size())),
              c.text);
  }
}

TEST(DeviceIdentity, FreshFolderMakesAnIdentityThatLoadsBackUnchanged) {
  TempDir dir;
  IdentityLoad made = load_or_create_device_identity(dir.path());
  EXPECT_FALSE(made.replaced);
  EXPECT_TRUE(is_fingerprint_text(made.identity.fingerprint)) << made.identity.fingerprint;
  // The file is exactly the key followed by the certificate, with nothing before, between or after
  // them.
  EXPECT_EQ(file_text(dir.path() / DEVICE_KEY_FILE),
            made.identity.private_key_pem + made.identity.certificate_pem);

  IdentityLoad again = load_or_create_device_identity(dir.path());
  EXPECT_FALSE(again.replaced);
  EXPECT_EQ(again.identity.fingerprint, made.identity.fingerprint);
  EXPECT_EQ(again.identity.private_key_pem, made.identity.private_key_pem);
  EXPECT_EQ(again.identity.certificate_pem, made.identity.certificate_pem);

  // Another installation has another key.
  TempDir other;
  EXPECT_NE(load_or_create_device_identity(other.path()).identity.fingerprint,
            made.identity.fingerprint);
}

// The certificate is what a peer sees: it must carry the identity's own key, be signed by it,
// and say what the identity promises.
TEST(DeviceIdentity, CertificateIsSelfSignedOverTheKeyForAHundredYears) {
  TempDir dir;
  DeviceIdentity identity = load_or_create_device_identity(dir.path()).identity;
  Certificate certificate = read_certificate(identity.certificate_pem);
  Key key = read_key(identity.private_key_pem);
  ASSERT_TRUE(certificate);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_is_a(key.get(), "ED25519"), 1);
  // This compares public keys only; the signature needs the X509_verify below, since a certificate
  // can carry the right key and still be signed by another.
  EXPECT_EQ(X509_check_private_key(certificate.get(), key.get()), 1);
  EXPECT_EQ(X509_verify(certificate.get(), key.get()), 1);
  EXPECT_EQ(X509_get_version(certificate.get()), X509_VERSION_3);

  char common_name[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate.get()), NID_commonName, common_name,
                            sizeof common_name);
  EXPECT_STREQ(common_name, "Brackenfly");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(certificate.get()),
                          X509_get_issuer_name(certificate.get())),
            0);

  const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate.get());
  EXPECT_EQ(serial->type, V_ASN1_INTEGER);  // positive
  EXPECT_GE(serial->length, 8);

  // Days from now to each end, as the library counts them.
  int days = 0;
  int seconds = 0;
  // A null start time means now. Days and seconds share one sign and days are whole, so -1 puts
  // the start between one and two days in the past, which leaves room for a peer whose clock runs
  // behind.
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notBefore(certificate.get())), 1);
  EXPECT_EQ(days, -1);
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(certificate.get())), 1);
  // A hundred years of 365 days would be only 36500; with leap days it is about 36525. The lower
  // bound allows for a few days less.
  EXPECT_GE(days, 36520);
  EXPECT_LE(days, 36525);
}

// Two ways to the same public key: the certificate's (what a TLS peer presents) and the key's.
TEST(DeviceIdentity, FingerprintOfTheCertificateIsTheKeys) {
  TempDir dir;
  DeviceIdentity identity = load_or_create_device_identity(dir.path()).identity;
  Certificate certificate = read_certificate(identity.certificate_pem);
  ASSERT_TRUE(certificate);
  std::vector<std::uint8_t> der = der_of(certificate.get());
  EXPECT_EQ(fingerprint_of_certificate(der), identity.fingerprint);

  Key key = read_key(identity.private_key_pem);
  unsigned char* spki = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the buffer itself, hence the OPENSSL_free below.
  int size = i2d_PUBKEY(key.get(), &spki);
  ASSERT_GT(size, 0);
  EXPECT_EQ(fingerprint_of_public_key(std::span<const std::uint8_t>(spki, size)),
            identity.fingerprint);
  OPENSSL_free(spki);

  std::vector<std::uint8_t> trailing = der;
  // The certificate in front is still whole, so this one is refused only if the reader insists on
  // using up all its input.
  trailing.push_back(0);
  std::vector<std::uint8_t> truncated(der.begin(), der.end() - 1);
  std::vector<std::uint8_t> flipped_tag = der;
  // DER of a certificate starts with the SEQUENCE tag 0x30; the flipped bit makes it 0x31, a SET.
  flipped_tag[0] ^= 0x01;
  for (const auto& unreadable : {std::vector<std::uint8_t>{}, trailing, truncated, flipped_tag,
                                 std::vector<std::uint8_t>{0x30, 0x03, 0x02, 0x01, 0x01}}) {
    EXPECT_EQ(fingerprint_of_certificate(unreadable), "");
  }
}

TEST(DeviceIdentity, UnusableFileIsReplacedByANewIdentity) {
  TempDir donor_a;
  TempDir donor_b;
  // Two donors are needed so that a valid key can be paired with an equally valid certificate that
  // belongs to a different key.
  DeviceIdentity a = load_or_create_device_identity(donor_a.path()).identity;
  DeviceIdentity b = load_or_create_device_identity(donor_b.path()).identity;
  Key a_key = read_key(a.private_key_pem);
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"not PEM", "not a key at all\n"},
      {"truncated", (a.private_key_pem + a.certificate_pem).substr(0, 150)},
      {"key without certificate", a.private_key_pem},
      {"certificate without key", a.certificate_pem},
      {"certificate of another key", a.private_key_pem + b.certificate_pem},
      {"key with a pass phrase", to_pem(a_key.get(), EVP_aes_256_cbc()) + a.certificate_pem},
      {"key of another type", p256_key_and_certificate()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / DEVICE_KEY_FILE;
    ASSERT_TRUE(replace_file(file, c.text, Durability::Atomic));
    IdentityLoad load = load_or_create_device_identity(dir.path());
    EXPECT_TRUE(load.replaced);
    EXPECT_TRUE(is_fingerprint_text(load.identity.fingerprint));
    // Several cases hold a perfectly readable key. It must not be kept: the whole identity is made
    // anew, so the fingerprint matches neither donor.
    EXPECT_NE(load.identity.fingerprint, a.fingerprint);
    EXPECT_NE(load.identity.fingerprint, b.fingerprint);
    EXPECT_EQ(file_text(file), load.identity.private_key_pem + load.identity.certificate_pem);

    // The second load shows that the replacement reached the disk, and that the flag speaks of one
    // load only, not of the file's past.
    IdentityLoad next = load_or_create_device_identity(dir.path());
    EXPECT_FALSE(next.replaced);
    EXPECT_EQ(next.identity.fingerprint, load.identity.fingerprint);
  }
}

TEST(DeviceIdentity, UsesAFileInEitherOrder) {
  TempDir donor;
  DeviceIdentity a = load_or_create_device_identity(donor.path()).identity;
  TempDir dir;
  // The reverse of the order in which the program writes the file. Both blocks are found by type,
  // so the identity is kept.
  ASSERT_TRUE(replace_file(dir.path() / DEVICE_KEY_FILE, a.certificate_pem + a.private_key_pem,
                           Durability::Atomic));
  IdentityLoad load = load_or_create_device_identity(dir.path());
  EXPECT_FALSE(load.replaced);
  EXPECT_EQ(load.identity.fingerprint, a.fingerprint);
}

TEST(DeviceIdentity, NeverFailsWhereNothingCanBeWritten) {
  TempDir dir;
  // No folder to write into.
  IdentityLoad missing = load_or_create_device_identity(dir.path() / "missing");
  // Nothing was there to replace, so the flag stays false even though the new identity could not
  // be stored.
  EXPECT_FALSE(missing.replaced);
  EXPECT_TRUE(is_fingerprint_text(missing.identity.fingerprint));
  // The missing folder is not created on the way.
  EXPECT_FALSE(entry_exists(dir.path() / "missing"));

  // A folder where the file should be: there, unusable, and not replaceable.
  fs::create_directories(dir.path() / DEVICE_KEY_FILE / "inner");
  IdentityLoad blocked = load_or_create_device_identity(dir.path());
  // The flag means that what was there could not be used, not that a new file was written: here
  // the folder stays in place and the identity lives in memory only.
  EXPECT_TRUE(blocked.replaced);
  EXPECT_TRUE(is_fingerprint_text(blocked.identity.fingerprint));
  EXPECT_TRUE(fs::is_directory(dir.path() / DEVICE_KEY_FILE / "inner"));
}

TEST(DeviceIdentity, GroupsOfFourForShowing) {
  EXPECT_EQ(grouped_fingerprint(""), "");
  EXPECT_EQ(grouped_fingerprint("ABCD"), "ABCD");
  EXPECT_EQ(grouped_fingerprint("ABCDEFGHIJ"), "ABCD EFGH IJ");
  std::string whole(52, 'A');
  std::string grouped = grouped_fingerprint(whole);
  // 52 characters make 13 groups of four, with 12 spaces between them and none at the end.
  EXPECT_EQ(grouped.size(), 52u + 12u);
  EXPECT_EQ(grouped.substr(0, 10), "AAAA AAAA ");
  EXPECT_EQ(grouped.substr(grouped.size() - 5), " AAAA");
}

}  // namespace
}  // namespace bf
