// What a peer can make this side hold: every bound on texts, offers, connections, waiting
// peers, long names, live-photo groups and open files, reached from a raw socket.
#include <cerrno>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "manager/engine/command_loop.h"
#include "manager/state/limits.h"
#include "manager/transfers/receive.h"

namespace bf::test {
namespace {

class LimitsTest : public EngineTest {
 protected:
  // Frames of one connection are handled in order: once this text shows, everything the peer
  // sent before it has been handled. A thousand offers take a few seconds under
  // ThreadSanitizer, hence the generous bound.
  void sync(FakePeer& peer, const std::string& marker) {
    peer.send(build_text_message(marker, "sync"));
    ASSERT_TRUE(wait_until(
        [&] {
          for (const auto& t : copy_snapshot(*engine).received_texts) {
            if (t.message_id == marker) return true;
          }
          return false;
        },
        60s));
  }
  std::size_t offers_of(const std::string& peer_name) {
    std::size_t n = 0;
    for (const auto& o : copy_snapshot(*engine).offers) n += o.peer_name == peer_name;
    return n;
  }
  nlohmann::json offer(const std::string& id) {
    return build_file_offer(id, id + ".bin", 1, "application/octet-stream");
  }
};

TEST_F(LimitsTest, ReceivedTextsKeepTheNewest) {
  auto peer = greeted_peer("Phone-77");
  const std::size_t sent = MAX_RECEIVED_TEXTS + 5;
  for (std::size_t i = 0; i < sent; ++i) {
    peer->send(build_text_message("m" + std::to_string(i), "text " + std::to_string(i)));
  }
  ASSERT_TRUE(wait_until([&] {
    auto texts = copy_snapshot(*engine).received_texts;
    return !texts.empty() && texts.back().message_id == "m" + std::to_string(sent - 1);
  }));
  auto texts = copy_snapshot(*engine).received_texts;
  ASSERT_EQ(texts.size(), MAX_RECEIVED_TEXTS);
  EXPECT_EQ(texts.front().message_id, "m5");
}

TEST_F(LimitsTest, OffersBeyondTheLimitOfAConnectionAreIgnoredUntilOneIsAnswered) {
  auto phone = greeted_peer("Phone-77", "Phone");
  auto tablet = greeted_peer("Tablet-9", "Tablet");
  for (std::size_t i = 0; i < MAX_PENDING_OFFERS_PER_CONNECTION + 3; ++i) {
    phone->send(offer("p" + std::to_string(i)));
  }
  tablet->send(offer("t0"));
  sync(*phone, "phone-done");
  sync(*tablet, "tablet-done");
  EXPECT_EQ(offers_of("Phone"), MAX_PENDING_OFFERS_PER_CONNECTION);
  EXPECT_EQ(offers_of("Tablet"), 1u);  // another connection has its own allowance

  // The same transferId again replaces its offer and takes no new place.
  phone->send(offer("p0"));
  execute_command(*engine, RejectOffer{"p1"});
  phone->send(offer("late"));
  sync(*phone, "phone-again");
  EXPECT_EQ(offers_of("Phone"), MAX_PENDING_OFFERS_PER_CONNECTION);
  bool late_listed = false;
  for (const auto& o : copy_snapshot(*engine).offers) late_listed |= o.offer_key == "late";
  EXPECT_TRUE(late_listed);
}

TEST_F(LimitsTest, ConnectionsBeyondTheShareOfTheirAddressAreClosedAtOnce) {
  std::vector<std::unique_ptr<FakePeer>> peers;
  for (std::size_t i = 0; i < MAX_CONNECTIONS_PER_ADDRESS; ++i) {
    peers.push_back(std::make_unique<FakePeer>(port()));
  }
  ASSERT_TRUE(wait_until([&] { return connection_count(*engine) == MAX_CONNECTIONS_PER_ADDRESS; }));
  FakePeer extra(port());
  EXPECT_TRUE(extra.closed_by_engine());
  // One place freed is one place to take.
  peers.back()->close();
  ASSERT_TRUE(wait_until([&] { return connection_count(*engine) < MAX_CONNECTIONS_PER_ADDRESS; }));
  FakePeer next(port());
  EXPECT_TRUE(next.read_type(wire::HELLO));
}

// The timeouts shortened before the run starts, so every reader sees them from its start.
class ShortTimeoutsTest : public EngineTest {
 protected:
  void SetUp() override {
    engine = make_engine(home.path() / "a", "Desk", "a1a1");
    engine->peer_timeouts = PeerTimeouts{300ms, 300ms};
    start_networking(engine);
    ASSERT_NE(engine->listen_port.load(), 0);
  }
};

TEST_F(ShortTimeoutsTest, SilentPeersAndStalledFramesAreClosed) {
  const std::string timed_out = "连接已断开：" + io_error_from_errno(ETIMEDOUT).text;

  FakePeer silent(port());
  EXPECT_TRUE(silent.closed_by_engine(5s));
  // Nothing of ours went with it: no status text.
  EXPECT_TRUE(wait_until([&] { return connection_count(*engine) == 0; }));
  EXPECT_FALSE(status());

  // A greeted peer may stay quiet between frames, but not inside one.
  clear_status_text(*engine);
  auto quiet = greeted_peer("Phone-77");
  EXPECT_FALSE(quiet->closed_by_engine(800ms));
  quiet->send_raw({0x00, 0x80, 0x00, 0x00, 1, '[', '0'});
  EXPECT_TRUE(quiet->closed_by_engine(5s));
  // With an offer of ours waiting on it, the loss is said, with the device and the reason.
  auto offered = greeted_peer("Phone-78", "Tablet");
  const auto file = home.path() / "a.txt";
  write_file(file, {1});
  execute_command(*engine, SendFiles{std::string("Phone-78"), {file}});
  ASSERT_TRUE(offered->read_type(wire::FILE_OFFER));
  offered->send_raw({0x00, 0x80, 0x00, 0x00, 1, '[', '0'});
  EXPECT_TRUE(offered->closed_by_engine(5s));
  EXPECT_TRUE(wait_until([&] { return status() == "与 Tablet 的" + timed_out; }))
      << status().value_or("");
}

TEST_F(LimitsTest, OverlongNamesEndTheConnectionAsMalformed) {
  const std::string at_limit(MAX_PEER_TEXT_BYTES, 'x');
  const std::string over(MAX_PEER_TEXT_BYTES + 1, 'x');
  auto offer_with = [](const char* key, const std::string& value) {
    nlohmann::json message = build_file_offer("t1", "a.bin", 1, "application/octet-stream");
    message[key] = value;
    return message;
  };
  auto live_offer_with_group = [](const std::string& group) {
    nlohmann::json message = build_file_offer("t1", "a.jpg", 1, "image/jpeg");
    message["groupId"] = group;
    message["isLivePhoto"] = true;
    return message;
  };
  struct Case {
    const char* name;
    nlohmann::json message;
    bool closes;
  };
  const Case cases[] = {
      {"hello id at the limit", build_hello(at_limit, "Phone"), false},
      {"hello id over", build_hello(over, "Phone"), true},
      {"hello name over", build_hello("Phone-77", over), true},
      {"offer id at the limit", offer_with("transferId", at_limit), false},
      {"offer id over", offer_with("transferId", over), true},
      {"offer name over", offer_with("name", over), true},
      {"offer MIME type over", offer_with("mimeType", over), true},
      {"offer group id over", live_offer_with_group(over), true},
      {"offer far too long to keep", offer_with("name", std::string(100000, 'y')), true},
      {"text far too long is only ignored", build_text_message("m1", std::string(100000, 'z')),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_status_text(*engine);
    FakePeer peer(port());
    ASSERT_TRUE(peer.read_type(wire::HELLO));
    peer.send(c.message);
    EXPECT_EQ(peer.closed_by_engine(c.closes ? 5s : 300ms), c.closes);
    if (c.closes) {
      EXPECT_TRUE(wait_until([&] { return connection_count(*engine) == 0; }));
      EXPECT_FALSE(status());
    }
  }
}

TEST_F(LimitsTest, LivePhotoGroupGathersAtMostItsLimitOfParts) {
  auto peer = greeted_peer("Phone-77");
  const std::size_t sent = MAX_LIVE_PHOTO_PARTS + 4;
  for (std::size_t i = 0; i < sent; ++i) {
    nlohmann::json part = build_file_offer("part" + std::to_string(i), "IMG_1.jpg", 10, "");
    part["groupId"] = "g1";
    part["isLivePhoto"] = true;
    part["groupPartCount"] = sent;
    peer->send(part);
  }
  sync(*peer, "done");
  auto offers = copy_snapshot(*engine).offers;
  ASSERT_EQ(offers.size(), 1u);  // a group claiming more parts shows once it holds the limit
  EXPECT_EQ(offers[0].transfer_ids.size(), MAX_LIVE_PHOTO_PARTS);
  EXPECT_EQ(offers[0].transfer_ids.back(), "part" + std::to_string(MAX_LIVE_PHOTO_PARTS - 1));
  EXPECT_EQ(offers[0].total_size, 10u * MAX_LIVE_PHOTO_PARTS);
}

TEST_F(LimitsTest, FileStartsBeyondTheOpenFileLimitFailOnlyTheirTransfer) {
  auto peer = greeted_peer("Phone-77");
  const std::size_t files = engine->incoming_files_per_connection + 1;
  for (std::size_t i = 0; i < files; ++i) peer->send(offer("f" + std::to_string(i)));
  sync(*peer, "offered");
  for (std::size_t i = 0; i < files; ++i) {
    execute_command(*engine, AcceptOffer{"f" + std::to_string(i)});
  }
  for (std::size_t i = 0; i < files; ++i) {
    const std::string id = "f" + std::to_string(i);
    peer->send(build_file_start(id, id + ".bin", 1, ""));
  }
  const std::string refused = "f" + std::to_string(files - 1);
  // The refused transfer's data and end are dropped; the connection and the others go on.
  peer->send_chunk(refused, {1});
  peer->send(build_transfer_message(wire::FILE_END, refused));
  for (std::size_t i = 0; i + 1 < files; ++i) {
    const std::string id = "f" + std::to_string(i);
    peer->send_chunk(id, {7});
    peer->send(build_transfer_message(wire::FILE_END, id));
  }
  sync(*peer, "sent");
  EXPECT_EQ(engine->receives_ended.completed.load(), files - 1);
  EXPECT_EQ(engine->receives_ended.failed.load(), 1u);
  auto failed =
      find_record(*engine, [](const TransferRecord& r) { return r.state == state_word::FAILED; });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error_message, TOO_MANY_INCOMING_FILES);
  EXPECT_EQ(failed->name, refused + ".bin");
  EXPECT_FALSE(std::filesystem::exists(engine->received_dir / (refused + ".bin")));
  EXPECT_EQ(connection_count(*engine), 1u);
}

}  // namespace
}  // namespace bf::test
