#include "manager/connections/tls_session.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/socket_wait.h"

namespace bf {

// The state behind the session's BIO: the socket, what the plain reader had read already, the
// records OpenSSL wrote and the socket has not taken yet, and what the last socket call said.
// Used only under the session's lock.
//
// OpenSSL hands its BIO one record at a time; sent at once, a 64 KiB frame would cost five
// system calls and arrive in pieces that fill the peer's reads poorly. Collected and sent
// after each call instead, a frame's records go out in one.
struct TlsSession::Transport {
  Socket socket;
  Bytes unread;
  std::size_t unread_used = 0;
  Bytes outgoing;
  std::size_t outgoing_sent = 0;
  std::optional<IoError> error;
  bool at_end = false;
  std::uint64_t sent = 0;
};

namespace {

using Transport = TlsSession::Transport;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long one wait for the socket lasts before the clock and `give_up` are looked at again.
constexpr milliseconds WAIT_SLICE{200};

int transport_read(BIO* bio, char* out, int size) {
  auto* t = static_cast<Transport*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  if (t->unread_used < t->unread.size()) {
    const std::size_t n = std::min<std::size_t>(t->unread.size() - t->unread_used, size);
    std::memcpy(out, t->unread.data() + t->unread_used, n);
    t->unread_used += n;
    if (t->unread_used == t->unread.size()) Bytes().swap(t->unread);
    return static_cast<int>(n);
  }
  auto got = receive_now(t->socket, reinterpret_cast<std::uint8_t*>(out), std::size_t(size));
  if (!got) {
    if (is_would_block(got.error())) {
      BIO_set_retry_read(bio);
    } else {
      t->error = got.error();
    }
    return -1;
  }
  if (*got == 0) t->at_end = true;
  return static_cast<int>(*got);
}

// Records waiting beyond this make OpenSSL wait for the socket before it writes more.
constexpr std::size_t MAX_OUTGOING_BYTES = 1 << 20;

int transport_write(BIO* bio, const char* data, int size) {
  auto* t = static_cast<Transport*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  if (t->outgoing.size() - t->outgoing_sent >= MAX_OUTGOING_BYTES) {
    BIO_set_retry_write(bio);
    return -1;
  }
  // As bytes, not chars: the library copies those with memmove instead of one at a time.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  t->outgoing.insert(t->outgoing.end(), bytes, bytes + size);
  return size;
}

enum class Flushed { All, Waiting, Failed };

// Hands the socket as many collected records as it takes now.
Flushed flush(Transport& t) {
  while (t.outgoing_sent < t.outgoing.size()) {
    auto sent = send_now(t.socket, t.outgoing.data() + t.outgoing_sent,
                         t.outgoing.size() - t.outgoing_sent);
    if (!sent) {
      if (is_would_block(sent.error())) return Flushed::Waiting;
      t.error = sent.error();
      return Flushed::Failed;
    }
    t.outgoing_sent += *sent;
    t.sent += *sent;
  }
  t.outgoing.clear();
  t.outgoing_sent = 0;
  return Flushed::All;
}

long transport_control(BIO*, int command, long, void*) {
  // Writes go straight to the socket: there is never anything to flush.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// Made once and kept for the process's life (a plain pointer: nothing to destroy at exit).
BIO_METHOD* transport_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brackenfly socket");
    if (m == nullptr || BIO_meth_set_read(m, transport_read) != 1 ||
        BIO_meth_set_write(m, transport_write) != 1 ||
        BIO_meth_set_ctrl(m, transport_control) != 1) {
      std::abort();
    }
    return m;
  }();
  return method;
}

// What one OpenSSL call asks for next.
enum class Next { Done, Read, Write, End, Failed };

struct CallOutcome {
  Next next = Next::Done;
  std::optional<IoError> error;
};

CallOutcome outcome_of(SSL* ssl, int rc, Transport& t, std::string_view what) {
  if (rc > 0) return {};
  const int code = SSL_get_error(ssl, rc);
  switch (code) {
    case SSL_ERROR_WANT_READ:
      return {Next::Read, std::nullopt};
    case SSL_ERROR_WANT_WRITE:
      return {Next::Write, std::nullopt};
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return {Next::End, std::nullopt};
    default:
      break;
  }
  if (t.error) {
    ERR_clear_error();
    return {Next::Failed, t.error};
  }
  if (t.at_end) {
    ERR_clear_error();
    return {Next::End, std::nullopt};
  }
  return {Next::Failed, IoError{EPROTO, take_tls_error(what)}};
}

// Waits until the socket can do what OpenSSL asked for, at most until `until`; false when the
// time ran out or the wait failed (error set then).
bool wait_for(const Socket& socket, Next next, milliseconds slice, std::optional<IoError>& error) {
  auto ready = next == Next::Write ? wait_writable(socket, slice) : wait_readable(socket, slice);
  if (!ready) {
    error = ready.error();
    return false;
  }
  return *ready;
}

milliseconds left_until(Clock::time_point deadline) {
  return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(deadline - Clock::now()));
}

}  // namespace

TlsSession::TlsSession(Socket socket, Bytes already_read)
    : transport_(std::make_unique<Transport>()) {
  transport_->socket = std::move(socket);
  transport_->unread = std::move(already_read);
}

TlsSession::~TlsSession() {
  SSL_free(ssl_);
}

Result<std::unique_ptr<TlsSession>, std::string> TlsSession::handshake(
    const TlsContext& context, Socket socket, Role role, Bytes already_read,
    Clock::time_point deadline, const std::function<bool()>& give_up) {
  std::unique_ptr<TlsSession> session(new TlsSession(std::move(socket), std::move(already_read)));
  ERR_clear_error();
  SSL* ssl = SSL_new(context.native());
  if (ssl == nullptr) return fail(take_tls_error("out of memory"));
  session->ssl_ = ssl;
  BIO* bio = BIO_new(transport_method());
  if (bio == nullptr) return fail(take_tls_error("out of memory"));
  BIO_set_data(bio, session->transport_.get());
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  if (role == Role::Client) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  // The handshake runs before the session is shared: no other thread calls into it yet.
  Transport& t = *session->transport_;
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl);
    CallOutcome outcome = outcome_of(ssl, rc, t, "TLS handshake failed");
    for (Flushed f = flush(t); f != Flushed::All; f = flush(t)) {
      if (f == Flushed::Failed) return fail(t.error->text);
      const milliseconds left = left_until(deadline);
      if (left.count() == 0) return fail(std::string("TLS handshake timed out"));
      std::optional<IoError> error;
      (void)wait_for(t.socket, Next::Write, std::min(left, WAIT_SLICE), error);
      if (error) return fail(error->text);
    }
    if (outcome.next == Next::Done) break;
    if (outcome.next == Next::End)
      return fail(std::string("connection closed during TLS handshake"));
    if (outcome.next == Next::Failed) return fail(outcome.error->text);
    for (;;) {
      if (give_up && give_up()) return fail(std::string("connection closed during TLS handshake"));
      const milliseconds left = left_until(deadline);
      if (left.count() == 0) return fail(std::string("TLS handshake timed out"));
      std::optional<IoError> error;
      if (wait_for(session->transport_->socket, outcome.next, std::min(left, WAIT_SLICE), error)) {
        break;
      }
      if (error) return fail(error->text);
    }
  }
  if (SSL_version(ssl) != TLS1_3_VERSION) return fail(std::string("not TLS 1.3"));
  X509* certificate = SSL_get0_peer_certificate(ssl);
  if (certificate == nullptr) return fail(std::string("the peer sent no certificate"));
  const int length = i2d_X509(certificate, nullptr);
  if (length <= 0) return fail(take_tls_error("unreadable peer certificate"));
  session->peer_certificate_.resize(static_cast<std::size_t>(length));
  unsigned char* out = session->peer_certificate_.data();
  i2d_X509(certificate, &out);
  return session;
}

Result<std::size_t, IoError> TlsSession::read_some(std::uint8_t* data, std::size_t size,
                                                   std::optional<Clock::time_point> deadline) {
  for (;;) {
    CallOutcome outcome;
    std::size_t got = 0;
    {
      std::scoped_lock lock(ssl_mutex_);
      ERR_clear_error();
      const int rc = SSL_read_ex(ssl_, data, size, &got);
      outcome = outcome_of(ssl_, rc, *transport_, "TLS read failed");
      // What reading made OpenSSL say (an alert, a key update's answer) goes now or with the
      // writer's next frame.
      if (flush(*transport_) == Flushed::Failed && outcome.next != Next::Done) {
        outcome = {Next::Failed, transport_->error};
      }
    }
    switch (outcome.next) {
      case Next::Done:
        return got;
      case Next::End:
        return std::size_t{0};
      case Next::Failed:
        return fail(*outcome.error);
      default:
        break;
    }
    for (;;) {
      milliseconds slice = WAIT_SLICE;
      if (deadline) {
        slice = left_until(*deadline);
        if (slice.count() == 0) return fail(io_error_from_errno(ETIMEDOUT));
      } else {
        // No limit on a quiet peer: one long wait, ended early by data or a shutdown.
        slice = std::chrono::hours(1);
      }
      std::optional<IoError> error;
      if (wait_for(transport_->socket, outcome.next, slice, error)) break;
      if (error) return fail(*error);
    }
  }
}

Result<void, IoError> TlsSession::write_buffers(std::span<const ConstBuffer> buffers,
                                                std::chrono::milliseconds stall) {
  auto last_progress = Clock::now();
  // Waits for room after no byte moved; false when the stall limit or the wait failed.
  auto wait_for_room = [&](Next next, std::optional<IoError>& error) {
    const auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - last_progress);
    if (waited >= stall) {
      error = io_error_from_errno(ETIMEDOUT);
      return false;
    }
    (void)wait_for(transport_->socket, next, std::min(stall - waited, WAIT_SLICE), error);
    return !error;
  };
  std::size_t piece_index = 0;
  for (;;) {
    CallOutcome outcome;
    Flushed flushed = Flushed::All;
    std::optional<IoError> flush_error;  // copied under the lock: the reader may change it
    bool moved = false;
    {
      std::scoped_lock lock(ssl_mutex_);
      const std::uint64_t sent_before = transport_->sent;
      // Every piece into records first (whole pieces: without partial writes a call returns
      // only once its piece is taken, and after a wait it is asked again with the same piece,
      // as OpenSSL requires), then the records to the socket together.
      while (piece_index < buffers.size()) {
        const ConstBuffer& piece = buffers[piece_index];
        if (piece.size > 0) {
          ERR_clear_error();
          std::size_t written = 0;
          const int rc = SSL_write_ex(ssl_, piece.data, piece.size, &written);
          outcome = outcome_of(ssl_, rc, *transport_, "TLS write failed");
          if (outcome.next != Next::Done) break;
        }
        ++piece_index;
      }
      flushed = flush(*transport_);
      if (flushed == Flushed::Failed) flush_error = transport_->error;
      moved = transport_->sent != sent_before;
    }
    if (moved) last_progress = Clock::now();
    if (flushed == Flushed::Failed) return fail(*flush_error);
    if (outcome.next == Next::End) return fail(unexpected_eof());
    if (outcome.next == Next::Failed) return fail(*outcome.error);
    if (piece_index == buffers.size() && flushed == Flushed::All) return {};
    std::optional<IoError> error;
    const Next next = outcome.next == Next::Read ? Next::Read : Next::Write;
    if (!wait_for_room(next, error)) return fail(*error);
  }
}

}  // namespace bf
