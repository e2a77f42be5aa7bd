#pragma once
// What every encrypted connection of this installation shares: its key and certificate, and the
// rules (TLS 1.3 only, both sides present a certificate, no authority is asked about it: a
// device is known by its key's fingerprint, which the engine compares with what it has seen).
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

struct ssl_ctx_st;

namespace bf {

class TlsContext {
 public:
  // From the device's private key and certificate (PEM); the reason when they are unusable.
  static Result<std::shared_ptr<TlsContext>, std::string> create(std::string_view key_pem,
                                                                 std::string_view certificate_pem);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  ssl_ctx_st* native() const { return context_; }

 private:
  explicit TlsContext(ssl_ctx_st* context) : context_(context) {}
  ssl_ctx_st* context_;
};

// The text of the newest OpenSSL error of this thread (and the queue emptied); `fallback` when
// there is none.
std::string take_tls_error(std::string_view fallback);

}  // namespace bf
