// Two engines with keys talk inside TLS; what a relay in between sees, what a stripped or
// changed identity leads to, and handshakes that go wrong.
#include <gmock/gmock.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "engine_fixture.h"
#include "manager/connections/tls_context.h"
#include "manager/connections/tls_session.h"
#include "manager/engine/command.h"
#include "manager/engine/command_loop.h"
#include "manager/state/device_trust.h"
#include "test_relay.h"

namespace bf::test {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> state_of(const EngineState& engine, const std::string& name) {
  auto record = find_record(engine, [&](const TransferRecord& r) { return r.name == name; });
  if (!record) return std::nullopt;
  return record->state;
}

Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// After the plain hello frame, the bytes are TLS records and nothing else: a record header
// (handshake, alert or application data; legacy version 3.1 (a client's first) or 3.3; at
// most 2^14 + 256 bytes) and
// its body, over and over. The last record may be cut off by the end of the recording.
::testing::AssertionResult tls_records_after_hello(const Bytes& stream) {
  if (stream.size() < 4) return ::testing::AssertionFailure() << "no hello";
  std::size_t at = 4 + ((std::size_t{stream[0]} << 24) | (std::size_t{stream[1]} << 16) |
                        (std::size_t{stream[2]} << 8) | stream[3]);
  std::size_t records = 0;
  while (at + 5 <= stream.size()) {
    const std::uint8_t type = stream[at];
    const std::size_t length = (std::size_t{stream[at + 3]} << 8) | stream[at + 4];
    if (type < 21 || type > 23 || stream[at + 1] != 3 ||
        (stream[at + 2] != 3 && stream[at + 2] != 1) || length > 16384 + 256) {
      return ::testing::AssertionFailure() << "not a TLS record at byte " << at;
    }
    at += 5 + length;
    ++records;
  }
  if (records == 0) return ::testing::AssertionFailure() << "no TLS record";
  return ::testing::AssertionSuccess();
}

bool contains(const Bytes& haystack, std::span<const std::uint8_t> needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

class Encryption : public EnginePair {
 protected:
  // A dials B at `port` (B itself, or a relay in front of it).
  void dial(std::uint16_t port) {
    ConnectRequest request{"Lab-b2b2", "Lab", a, a->generation.load(), port, {127, 0, 0, 1}};
    ASSERT_TRUE(connect_to_peer(request).ok());
  }
  std::optional<PeerTrust> trust_in(EngineState& engine, const std::string& id) {
    auto peer = find_peer(engine, id);
    if (!peer || peer->status != PeerStatus::Connected) return std::nullopt;
    return peer->trust;
  }
  bool both_connected() {
    return trust_in(*a, "Lab-b2b2").has_value() && trust_in(*b, "Desk-a1a1").has_value();
  }
};

TEST_F(Encryption, AFileCrossesInsideTlsAndBothSidesShowTheSameCode) {
  Relay relay(b->listen_port.load());
  dial(relay.port());
  // A dialing side lists the peer as connected before its hello; the trust comes with it.
  ASSERT_TRUE(wait_until([&] {
    return both_connected() && trust_in(*a, "Lab-b2b2")->encrypted &&
           trust_in(*b, "Desk-a1a1")->encrypted;
  }));
  const PeerTrust seen_by_a = *trust_in(*a, "Lab-b2b2");
  const PeerTrust seen_by_b = *trust_in(*b, "Desk-a1a1");
  EXPECT_TRUE(seen_by_a.encrypted);
  EXPECT_TRUE(seen_by_b.encrypted);
  EXPECT_EQ(seen_by_a.fingerprint, b->own_fingerprint);
  EXPECT_EQ(seen_by_b.fingerprint, a->own_fingerprint);
  EXPECT_EQ(seen_by_a.code.size(), 6u);
  EXPECT_EQ(seen_by_a.code, seen_by_b.code);

  const Bytes content = pattern_bytes(1 << 20, 7);
  const auto file = home.path() / "secret.bin";
  write_file(file, content);
  execute_command(*a, SendFiles{std::nullopt, {file}});
  ASSERT_TRUE(wait_until([&] { return !copy_snapshot(*b).offers.empty(); }));
  execute_command(*b, AcceptOffer{copy_snapshot(*b).offers[0].offer_key});
  ASSERT_TRUE(wait_until([&] { return state_of(*b, "secret.bin") == state_word::COMPLETED; }, 10s));
  EXPECT_EQ(read_bytes(b->received_dir / "secret.bin"), content);

  const Bytes sent = relay.recorded(0);
  EXPECT_TRUE(tls_records_after_hello(sent));
  EXPECT_TRUE(tls_records_after_hello(relay.recorded(1)));
  EXPECT_GT(sent.size(), content.size());
  for (std::size_t offset : {std::size_t{0}, std::size_t{400000}, content.size() - 64}) {
    EXPECT_FALSE(contains(sent, std::span(content).subspan(offset, 64))) << offset;
  }
}

TEST_F(Encryption, StrippedCapabilitiesLeaveAFirstContactPlainAndAKnownDeviceMarked) {
  {
    Relay relay(b->listen_port.load(), true);
    dial(relay.port());
    ASSERT_TRUE(wait_until([&] { return both_connected() && connection_count(*b) == 1; }));
    ASSERT_TRUE(wait_until([&] { return copy_snapshot(*a).any_connected; }));
    const PeerTrust first = *trust_in(*a, "Lab-b2b2");
    EXPECT_FALSE(first.encrypted);
    EXPECT_FALSE(first.downgraded);
    EXPECT_FALSE(copy_snapshot(*a).status_text.has_value());
    disconnect_connections(*a, "Lab-b2b2");
    ASSERT_TRUE(wait_until([&] { return connection_count(*b) == 0; }));
  }
  // Met encrypted once, verified, its files taken without asking: in the clear, none of it
  // holds, and the user is told why.
  dial(b->listen_port.load());
  ASSERT_TRUE(wait_until([&] { return both_connected() && trust_in(*a, "Lab-b2b2")->encrypted; }));
  ASSERT_TRUE(trust_device(*a, "Lab-b2b2", true));
  disconnect_connections(*a, "Lab-b2b2");
  ASSERT_TRUE(wait_until([&] { return connection_count(*b) == 0 && connection_count(*a) == 0; }));

  Relay relay(b->listen_port.load(), true);
  dial(relay.port());
  ASSERT_TRUE(wait_until([&] { return both_connected() && trust_in(*a, "Lab-b2b2")->downgraded; }));
  const PeerTrust stripped = *trust_in(*a, "Lab-b2b2");
  EXPECT_FALSE(stripped.encrypted);
  EXPECT_TRUE(stripped.downgraded);
  EXPECT_FALSE(stripped.verified);
  EXPECT_FALSE(stripped.auto_accept);
  EXPECT_NE(copy_snapshot(*a).status_text.value_or("").find(DOWNGRADED_TEXT), std::string::npos);

  const auto file = home.path() / "plain.txt";
  write_file(file, pattern_bytes(100, 1));
  execute_command(*b, SendFiles{std::nullopt, {file}});
  EXPECT_TRUE(wait_until([&] { return !copy_snapshot(*a).offers.empty(); }))
      << "an offer over a stripped connection waits for an answer";
}

TEST_F(Encryption, AnotherKeyUnderAKnownIdIsRefusedUntilForgotten) {
  {
    std::scoped_lock lock(a->known_devices_mutex);
    a->known_devices.push_back(
        KnownDevice{"Lab-b2b2", std::string(52, 'A'), "Lab", 1, 1, true, true});
  }
  dial(b->listen_port.load());
  ASSERT_TRUE(wait_until([&] {
    return copy_snapshot(*a).status_text.value_or("").find(IDENTITY_CHANGED_TEXT) !=
           std::string::npos;
  }));
  ASSERT_TRUE(wait_until([&] { return connection_count(*a) == 0; }));
  EXPECT_FALSE(trust_in(*a, "Lab-b2b2").has_value());
  // Stripping the encryption does not get round it either.
  {
    Relay relay(b->listen_port.load(), true);
    dial(relay.port());
    EXPECT_TRUE(wait_until([&] { return connection_count(*a) == 0; }));
    EXPECT_FALSE(trust_in(*a, "Lab-b2b2").has_value());
  }

  ASSERT_TRUE(forget_device(*a, "Lab-b2b2"));
  dial(b->listen_port.load());
  ASSERT_TRUE(wait_until([&] { return both_connected() && trust_in(*a, "Lab-b2b2")->encrypted; }));
  EXPECT_TRUE(trust_in(*a, "Lab-b2b2")->encrypted);
  EXPECT_FALSE(trust_in(*a, "Lab-b2b2")->identity_changed);
  EXPECT_FALSE(trust_in(*a, "Lab-b2b2")->verified);
}

TEST_F(Encryption, AVerifiedDeviceSendsWithoutAskingUntilForgotten) {
  dial(b->listen_port.load());
  ASSERT_TRUE(wait_until([&] { return both_connected() && trust_in(*a, "Lab-b2b2")->encrypted; }));
  ASSERT_TRUE(trust_device(*b, "Desk-a1a1", true));
  const auto file = home.path() / "trusted.bin";
  write_file(file, pattern_bytes(200000, 3));
  execute_command(*a, SendFiles{std::nullopt, {file}});
  ASSERT_TRUE(wait_until([&] { return state_of(*b, "trusted.bin") == state_word::COMPLETED; }));

  ASSERT_TRUE(forget_device(*b, "Desk-a1a1"));
  const auto second = home.path() / "asked.bin";
  write_file(second, pattern_bytes(1000, 4));
  execute_command(*a, SendFiles{std::nullopt, {second}});
  ASSERT_TRUE(wait_until([&] { return !copy_snapshot(*b).offers.empty(); }));
  EXPECT_EQ(state_of(*b, "asked.bin"), std::nullopt);
}

// A peer that lists TLS and then does something else after the hellos.
class Handshake : public EngineTest {
 protected:
  void SetUp() override {
    engine = make_engine(home.path() / "a", "Desk", "a1a1", true);
    engine->peer_timeouts.handshake = 500ms;
    start_networking(engine);
    ASSERT_NE(engine->listen_port.load(), 0);
  }
  std::unique_ptr<FakePeer> peer_offering_tls(const std::string& id) {
    auto peer = std::make_unique<FakePeer>(port());
    auto hello = peer->read_type(wire::HELLO);
    EXPECT_TRUE(hello);
    if (hello) {
      EXPECT_THAT(hello_caps(*hello), ::testing::Contains("tls-1"));
    }
    const std::string_view caps[] = {wire::CAP_TLS};
    peer->send(build_hello(id, "Phone", caps));
    return peer;
  }
};

TEST_F(Handshake, AFailedHandshakeEndsItsConnectionAndTheEngineServesOn) {
  struct Case {
    const char* name;
    std::function<void(FakePeer&)> then;
  };
  const Case cases[] = {
      {"garbage", [](FakePeer& p) { p.send_raw(pattern_bytes(300, 9)); }},
      {"a plain frame", [](FakePeer& p) { p.send(build_text_message("m", "hi")); }},
      {"a cut-off client hello",
       [](FakePeer& p) {
         p.send_raw({22, 3, 1, 0x02, 0x00, 1, 0});
       }},
      {"an alert",
       [](FakePeer& p) {
         p.send_raw({21, 3, 3, 0, 2, 2, 40});
       }},
      {"silence", [](FakePeer&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = peer_offering_tls("Phone-1");
    c.then(*peer);
    EXPECT_TRUE(peer->closed_by_engine(5s));
    EXPECT_FALSE(find_peer(*engine, "Phone-1").has_value());
  }
  auto plain = greeted_peer("Phone-2");
  plain->send(build_text_message("m2", "still here"));
  EXPECT_TRUE(wait_until([&] { return copy_snapshot(*engine).received_texts.size() == 1; }));
}

// A client that speaks TLS for real: an older one that stops at TLS 1.2, or one whose hello
// inside TLS is not the one it sent in the clear.
TEST_F(Handshake, OlderTlsAndAChangedInnerHelloAreRefused) {
  TempDir keys;
  IdentityLoad identity = load_or_create_device_identity(keys.path());
  auto context =
      TlsContext::create(identity.identity.private_key_pem, identity.identity.certificate_pem);
  ASSERT_TRUE(context.ok());

  // Connects, reads the engine's hello, sends one offering TLS, and runs the client's side.
  auto client =
      [&](const std::string& id, const std::string& name,
          std::optional<FakePeer>& peer) -> Result<std::unique_ptr<TlsSession>, std::string> {
    auto socket = connect_tcp({127, 0, 0, 1}, port(), 5s);
    if (!socket) return fail(socket.error().text);
    auto second = duplicate_socket(*socket);
    if (!second) return fail(second.error().text);
    peer.emplace(std::move(*second));
    EXPECT_TRUE(peer->read_type(wire::HELLO));
    const std::string_view caps[] = {wire::CAP_TLS};
    peer->send(build_hello(id, name, caps));
    return TlsSession::handshake(**context, std::move(*socket), TlsSession::Role::Client, {},
                                 std::chrono::steady_clock::now() + 5s, {});
  };
  {
    SSL_CTX_set_min_proto_version((*context)->native(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version((*context)->native(), TLS1_2_VERSION);
    std::optional<FakePeer> peer;
    EXPECT_FALSE(client("Old-1", "Old", peer).ok());
    EXPECT_TRUE(peer->closed_by_engine(5s));
    SSL_CTX_set_min_proto_version((*context)->native(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version((*context)->native(), TLS1_3_VERSION);
  }
  {
    std::optional<FakePeer> peer;
    auto session = client("Twin-1", "Twin", peer);
    ASSERT_TRUE(session.ok());
    const std::string_view caps[] = {wire::CAP_TLS};
    auto inner = encode_control_frame(build_hello("Twin-1", "Someone else", caps));
    ASSERT_TRUE(inner.ok());
    const ConstBuffer piece{inner->data(), inner->size()};
    ASSERT_TRUE((*session)->write_buffers(std::span(&piece, 1), 5s).ok());
    EXPECT_TRUE(peer->closed_by_engine(5s));
    EXPECT_FALSE(find_peer(*engine, "Twin-1").has_value());
  }
}

}  // namespace
}  // namespace bf::test
