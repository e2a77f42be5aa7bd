#pragma once
// Shared by the tests that run responders on private links: a fixture that makes the
// namespaces and starts responders inside them, and helpers to wait for browse events.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mdns/netns.h"
#include "mdns/responder.h"

namespace bf::mdns::test {

inline constexpr const char* TYPE = "_brackenfly._tcp.local.";

inline ServiceInstance instance(const std::string& name, std::uint16_t port) {
  ServiceInstance s;
  s.instance_name = name;
  s.service_type = TYPE;
  s.host_name = name + ".local.";
  s.port = port;
  s.txt = {{"peerName", name + " desk"}};
  return s;
}

// The first event that matches, waiting at most `limit` in all.
inline std::optional<BrowseEvent> wait_for(BrowseStream& stream,
                                           const std::function<bool(const BrowseEvent&)>& match,
                                           std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && !stream.ended()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto event = stream.next_for(std::max(left, 1ms));
    if (event && match(*event)) return event;
  }
  return std::nullopt;
}

inline auto kind_for(BrowseEventKind kind, const std::string& full_name) {
  return [=](const BrowseEvent& e) { return e.kind == kind && e.full_name == full_name; };
}

class OnLink : public ::testing::Test {
 protected:
  void make(int count) {
    std::string why;
    links_ = bf::test::Namespaces::create(count, why);
    if (!links_) GTEST_SKIP() << why;
  }

  std::unique_ptr<Responder> start(int index, ResponderConfig config = {}) {
    std::unique_ptr<Responder> out;
    bool entered = links_->run_in(index, [&] {
      auto created = Responder::create(config);
      if (created) out = std::move(*created);
    });
    EXPECT_TRUE(entered) << "could not enter namespace " << index;
    EXPECT_NE(out, nullptr);
    return out;
  }

  std::optional<bf::test::Namespaces> links_;
};

}  // namespace bf::mdns::test
