// The OpenSSL the engine links does what the engine asks of it, on each system: Debian's
// libraries on Linux, and on Windows the static build made from Debian's sources with most of
// the library left out. A device key, a self-signed certificate, and a mutual TLS 1.3
// handshake between two SSL objects joined by a memory BIO pair (no sockets), then bytes both
// ways.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace bf::test {
namespace {

using namespace std::string_literals;

template <auto Free>
struct Freer {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509_free>>;
using Context = std::unique_ptr<SSL_CTX, Freer<SSL_CTX_free>>;
using Connection = std::unique_ptr<SSL, Freer<SSL_free>>;

std::string openssl_errors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    text += line;
    text += '\n';
  }
  return text;
}

Key make_key(const std::string& kind) {
  if (kind == "EC") return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, kind.c_str()));
}

// Self-signed, valid from now for ten years; Ed25519 signs without a separate digest.
Certificate make_certificate(EVP_PKEY* key, const std::string& name, const std::string& kind) {
  Certificate certificate(X509_new());
  if (!certificate) return nullptr;
  X509* x = certificate.get();
  X509_NAME* subject = X509_get_subject_name(x);
  bool ok = X509_set_version(x, X509_VERSION_3) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(x), 1) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x), 0) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x), 10L * 365 * 24 * 3600) != nullptr &&
            X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                                       0) == 1 &&
            X509_set_issuer_name(x, subject) == 1 && X509_set_pubkey(x, key) == 1 &&
            X509_sign(x, key, kind == "ED25519" ? nullptr : EVP_sha256()) > 0;
  return ok ? std::move(certificate) : nullptr;
}

// TLS 1.3 only, a certificate on both sides, any peer certificate taken (the peer's identity
// is its key, judged by the caller, not by a chain to an authority).
Context make_context(bool server, EVP_PKEY* key, X509* certificate) {
  Context context(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!context) return nullptr;
  SSL_CTX* c = context.get();
  bool ok = SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) == 1 &&
            SSL_CTX_use_certificate(c, certificate) == 1 && SSL_CTX_use_PrivateKey(c, key) == 1;
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     [](int, X509_STORE_CTX*) { return 1; });
  return ok ? std::move(context) : nullptr;
}

// One step of a side's handshake: true once done; a failure ends the test.
bool handshake_step(SSL* ssl, const char* side) {
  int result = SSL_do_handshake(ssl);
  if (result == 1) return true;
  int error = SSL_get_error(ssl, result);
  EXPECT_TRUE(error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
      << side << ": handshake error " << error << "\n"
      << openssl_errors();
  return false;
}

// Writes `bytes` on one side and reads them whole on the other.
std::string carry(SSL* from, SSL* to, const std::string& bytes) {
  EXPECT_EQ(SSL_write(from, bytes.data(), static_cast<int>(bytes.size())),
            static_cast<int>(bytes.size()))
      << openssl_errors();
  std::string received(bytes.size() + 16, '\0');
  int n = SSL_read(to, received.data(), static_cast<int>(received.size()));
  EXPECT_GT(n, 0) << "read error " << SSL_get_error(to, n) << "\n" << openssl_errors();
  received.resize(n > 0 ? n : 0);
  return received;
}

TEST(OpensslLink, MutualTls13HandshakeInMemoryCarriesBytesBothWays) {
  for (const std::string kind : {"ED25519", "EC"}) {
    SCOPED_TRACE(kind);
    Key server_key = make_key(kind), client_key = make_key(kind);
    ASSERT_TRUE(server_key && client_key) << openssl_errors();
    Certificate server_certificate = make_certificate(server_key.get(), "Desk", kind);
    Certificate client_certificate = make_certificate(client_key.get(), "笔记本", kind);
    ASSERT_TRUE(server_certificate && client_certificate) << openssl_errors();
    Context server_context = make_context(true, server_key.get(), server_certificate.get());
    Context client_context = make_context(false, client_key.get(), client_certificate.get());
    ASSERT_TRUE(server_context && client_context) << openssl_errors();

    Connection server(SSL_new(server_context.get())), client(SSL_new(client_context.get()));
    ASSERT_TRUE(server && client);
    BIO *server_end = nullptr, *client_end = nullptr;
    ASSERT_EQ(BIO_new_bio_pair(&server_end, 0, &client_end, 0), 1);
    SSL_set_bio(server.get(), server_end, server_end);
    SSL_set_bio(client.get(), client_end, client_end);
    SSL_set_accept_state(server.get());
    SSL_set_connect_state(client.get());

    bool server_done = false, client_done = false;
    for (int round = 0; round < 10 && !(server_done && client_done); ++round) {
      client_done = handshake_step(client.get(), "client");
      server_done = handshake_step(server.get(), "server");
      if (testing::Test::HasFailure()) break;
    }
    ASSERT_TRUE(server_done && client_done);
    EXPECT_EQ(SSL_version(client.get()), TLS1_3_VERSION);
    EXPECT_EQ(SSL_version(server.get()), TLS1_3_VERSION);
    Certificate seen_by_server(SSL_get1_peer_certificate(server.get()));
    Certificate seen_by_client(SSL_get1_peer_certificate(client.get()));
    ASSERT_TRUE(seen_by_server && seen_by_client);
    EXPECT_EQ(X509_cmp(seen_by_server.get(), client_certificate.get()), 0);
    EXPECT_EQ(X509_cmp(seen_by_client.get(), server_certificate.get()), 0);

    const std::string there = "hello\0\xff\x80 \xe4\xbd\xa0\xe5\xa5\xbd"s;
    const std::string back = "\x01\x02\0from the desk"s;
    EXPECT_EQ(carry(client.get(), server.get(), there), there);
    EXPECT_EQ(carry(server.get(), client.get(), back), back);
  }
}

}  // namespace
}  // namespace bf::test
