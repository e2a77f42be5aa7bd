#include "manager/connections/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "protocol/frame.h"

namespace bf {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<BIO, BioFree> memory_of(std::string_view text) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Any certificate is taken here: who the peer is follows from its key's fingerprint, which the
// engine checks against the devices it knows once the handshake is done.
int accept_any_certificate(int, X509_STORE_CTX*) {
  return 1;
}

}  // namespace

std::string take_tls_error(std::string_view fallback) {
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(last, text, sizeof text);
  return text;
}

Result<std::shared_ptr<TlsContext>, std::string> TlsContext::create(
    std::string_view key_pem, std::string_view certificate_pem) {
  ERR_clear_error();
  auto key_source = memory_of(key_pem);
  auto certificate_source = memory_of(certificate_pem);
  if (!key_source || !certificate_source) return fail(take_tls_error("out of memory"));
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      PEM_read_bio_PrivateKey(key_source.get(), nullptr, nullptr, nullptr));
  std::unique_ptr<X509, X509Free> certificate(
      PEM_read_bio_X509(certificate_source.get(), nullptr, nullptr, nullptr));
  if (!key || !certificate) return fail(take_tls_error("unreadable device key"));

  SSL_CTX* context = SSL_CTX_new(TLS_method());
  if (context == nullptr) return fail(take_tls_error("out of memory"));
  std::shared_ptr<TlsContext> made(new TlsContext(context));
  if (SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1 ||
      SSL_CTX_use_certificate(context, certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context, key.get()) != 1 || SSL_CTX_check_private_key(context) != 1) {
    return fail(take_tls_error("unusable device key"));
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     accept_any_certificate);
  // Every connection starts afresh: no tickets, no session cache, nothing to resume from.
  SSL_CTX_set_num_tickets(context, 0);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  SSL_CTX_clear_options(context, SSL_OP_ENABLE_MIDDLEBOX_COMPAT);
  // AES-128-GCM first: with the processor's AES instructions it is the cheapest of the three,
  // and as strong as this use needs.
  if (SSL_CTX_set_ciphersuites(context,
                               "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:"
                               "TLS_AES_256_GCM_SHA384") != 1) {
    return fail(take_tls_error("no usable cipher suite"));
  }
  // A data frame is 64 KiB: read it in a few large reads instead of two per 16 KiB record. A
  // write may be retried from the same frame after its buffer moved in the queue.
  SSL_CTX_set_read_ahead(context, 1);
  SSL_CTX_set_default_read_buffer_len(context, 4 * (FILE_CHUNK_SIZE + 512));
  SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return made;
}

TlsContext::~TlsContext() {
  SSL_CTX_free(context_);
}

}  // namespace bf
