#include "manager/state/device_identity.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "manager/state/base32.h"
#include "platform/files.h"

namespace bf {

namespace {

template <auto Free>
struct Freer {
  template <class T>
  void operator()(T* object) const {
    Free(object);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO_free>>;
using BigNumber = std::unique_ptr<BIGNUM, Freer<BN_free>>;

constexpr const char* KEY_TYPE = "ED25519";
constexpr const char* CERTIFICATE_NAME = "Brackenfly";
// Chains are never checked between devices; the certificate only carries the key, so it
// should simply never expire while the installation lives.
constexpr long VALIDITY_DAYS = 36525;
constexpr int SERIAL_BITS = 127;  // positive and 16 bytes in DER, within the 20 allowed

// Making a key or a certificate fails only for want of memory or of the random source; the
// program cannot go on safely without either.
void require(bool made) {
  if (!made) std::abort();
}

// Refuses a key file's pass phrase instead of the library's default, which asks on the terminal.
int no_pass_phrase(char*, int, int, void*) {
  return 0;
}

std::vector<std::uint8_t> spki_der_of(const EVP_PKEY* key) {
  int size = i2d_PUBKEY(key, nullptr);
  if (size <= 0) return {};
  std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
  unsigned char* out = der.data();
  if (i2d_PUBKEY(key, &out) != size) return {};
  return der;
}

std::string memory_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  require(bio &&
          PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
  return memory_text(bio.get());
}

std::string certificate_pem_of(X509* certificate) {
  Bio bio(BIO_new(BIO_s_mem()));
  require(bio && PEM_write_bio_X509(bio.get(), certificate) == 1);
  return memory_text(bio.get());
}

DeviceIdentity identity_of(EVP_PKEY* key, X509* certificate) {
  DeviceIdentity identity;
  identity.private_key_pem = key_pem(key);
  identity.certificate_pem = certificate_pem_of(certificate);
  std::vector<std::uint8_t> spki = spki_der_of(key);
  require(!spki.empty());
  identity.fingerprint = fingerprint_of_public_key(spki);
  return identity;
}

Certificate self_signed_certificate(EVP_PKEY* key) {
  Certificate certificate(X509_new());
  require(certificate != nullptr);
  require(X509_set_version(certificate.get(), X509_VERSION_3) == 1);

  BigNumber serial(BN_new());
  require(serial && BN_rand(serial.get(), SERIAL_BITS, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1);
  require(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) != nullptr);

  // A day back, so a peer whose clock runs somewhat behind still sees a valid certificate.
  require(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -24L * 60 * 60) != nullptr);
  require(X509_time_adj_ex(X509_getm_notAfter(certificate.get()), VALIDITY_DAYS - 1, 0, nullptr) !=
          nullptr);

  auto* name = X509_get_subject_name(certificate.get());
  require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(CERTIFICATE_NAME), -1,
                                     -1, 0) == 1);
  require(X509_set_issuer_name(certificate.get(), name) == 1);
  require(X509_set_pubkey(certificate.get(), key) == 1);
  // Ed25519 signs the message itself: no separate digest.
  require(X509_sign(certificate.get(), key, nullptr) > 0);
  return certificate;
}

DeviceIdentity new_identity() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, KEY_TYPE));
  require(key != nullptr);
  Certificate certificate = self_signed_certificate(key.get());
  return identity_of(key.get(), certificate.get());
}

// The identity a key file holds, when it holds a usable one. The reader skips PEM blocks of
// other kinds, so the key and the certificate may come in either order.
std::optional<DeviceIdentity> identity_from_file(const std::string& text) {
  if (text.size() > INT_MAX) return std::nullopt;
  const int size = static_cast<int>(text.size());
  Bio key_bio(BIO_new_mem_buf(text.data(), size));
  Bio certificate_bio(BIO_new_mem_buf(text.data(), size));
  require(key_bio && certificate_bio);
  Key key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_pass_phrase, nullptr));
  Certificate certificate(
      PEM_read_bio_X509(certificate_bio.get(), nullptr, no_pass_phrase, nullptr));
  if (!key || !certificate) return std::nullopt;
  if (EVP_PKEY_is_a(key.get(), KEY_TYPE) != 1) return std::nullopt;
  // The certificate is what peers see and fingerprint; it must carry this very key.
  if (X509_check_private_key(certificate.get(), key.get()) != 1) return std::nullopt;
  return identity_of(key.get(), certificate.get());
}

}  // namespace

void prepare_crypto() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

IdentityLoad load_or_create_device_identity(const std::filesystem::path& config_dir) {
  const std::filesystem::path path = config_dir / DEVICE_KEY_FILE;
  IdentityLoad load;
  std::optional<DeviceIdentity> stored;
  if (auto text = read_file(path)) stored = identity_from_file(*text);
  // The library's failures wait in this thread's error queue for whoever looks next; none of
  // them is news once the file has been judged.
  ERR_clear_error();
  if (stored) {
    load.identity = std::move(*stored);
    return load;
  }
  load.replaced = entry_exists(path);
  load.identity = new_identity();
  (void)replace_private_file(path, load.identity.private_key_pem + load.identity.certificate_pem);
  return load;
}

std::string fingerprint_of_public_key(std::span<const std::uint8_t> spki_der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  require(EVP_Digest(spki_der.data(), spki_der.size(), digest, &digest_size, EVP_sha256(),
                     nullptr) == 1);
  return base32_text(std::span<const std::uint8_t>(digest, digest_size));
}

std::string fingerprint_of_certificate(std::span<const std::uint8_t> certificate_der) {
  if (certificate_der.size() > static_cast<std::size_t>(LONG_MAX)) return {};
  const unsigned char* in = certificate_der.data();
  Certificate certificate(d2i_X509(nullptr, &in, static_cast<long>(certificate_der.size())));
  std::string fingerprint;
  if (certificate && in == certificate_der.data() + certificate_der.size()) {
    const X509_PUBKEY* public_key = X509_get_X509_PUBKEY(certificate.get());
    unsigned char* spki = nullptr;
    int size = public_key != nullptr ? i2d_X509_PUBKEY(public_key, &spki) : -1;
    if (size > 0) {
      fingerprint = fingerprint_of_public_key(
          std::span<const std::uint8_t>(spki, static_cast<std::size_t>(size)));
    }
    OPENSSL_free(spki);
  }
  ERR_clear_error();
  return fingerprint;
}

std::string grouped_fingerprint(std::string_view fingerprint) {
  constexpr std::size_t GROUP = 4;
  std::string out;
  out.reserve(fingerprint.size() + fingerprint.size() / GROUP);
  for (std::size_t i = 0; i < fingerprint.size(); i += GROUP) {
    if (i > 0) out.push_back(' ');
    out.append(fingerprint.substr(i, GROUP));
  }
  return out;
}

}  // namespace bf
