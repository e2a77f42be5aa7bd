#include "platform/portal_file_chooser.h"

#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string_view>

namespace bf {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kFileChooser = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequest = "org.freedesktop.portal.Request";

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

struct ErrorGuard {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~ErrorGuard() { sd_bus_error_free(&error); }
};

// What the wait loop learns from the bus callbacks.
struct Wait {
  std::string portal_sender;  // unique name of the portal that took the request
  bool done = false;
  std::vector<std::string> uris;
};

// A request token: unique within this connection, and made only of the characters an
// object path element allows.
std::string next_token() {
  static std::atomic<std::uint64_t> counter{0};
  return "brackenfly" + std::to_string(++counter);
}

// ":1.42" becomes "1_42", the form the portal puts into request paths.
std::string sender_path_element(std::string_view unique_name) {
  if (!unique_name.empty() && unique_name.front() == ':') unique_name.remove_prefix(1);
  std::string out(unique_name);
  for (char& c : out) {
    if (c == '.') c = '_';
  }
  return out;
}

// Reads "uris" (as) out of a Response's results (a{sv}); other keys are skipped.
bool read_uris(sd_bus_message* m, std::vector<std::string>& uris) {
  if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}") < 0) return false;
  for (;;) {
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv");
    if (r < 0) return false;
    if (r == 0) break;
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0) return false;
    if (std::string_view(key) == "uris") {
      if (sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, "as") < 0) return false;
      if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "s") < 0) return false;
      const char* uri = nullptr;
      while ((r = sd_bus_message_read(m, "s", &uri)) > 0) uris.emplace_back(uri);
      if (r < 0) return false;
      if (sd_bus_message_exit_container(m) < 0 || sd_bus_message_exit_container(m) < 0) {
        return false;
      }
    } else if (sd_bus_message_skip(m, "v") < 0) {
      return false;
    }
    if (sd_bus_message_exit_container(m) < 0) return false;
  }
  return sd_bus_message_exit_container(m) >= 0;
}

void take_response(Wait& wait, sd_bus_message* m) {
  wait.done = true;
  std::uint32_t code = 1;
  if (sd_bus_message_read(m, "u", &code) < 0 || code != 0) return;
  std::vector<std::string> uris;
  if (read_uris(m, uris)) wait.uris = std::move(uris);
}

// Anyone on the session bus may send a signal to our request path; only the portal that
// took the request speaks for it.
int on_response(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto& wait = *static_cast<Wait*>(userdata);
  if (wait.done) return 0;
  const char* sender = sd_bus_message_get_sender(m);
  if (sender && !wait.portal_sender.empty() && wait.portal_sender != sender) return 0;
  take_response(wait, m);
  return 0;
}

// The portal left the bus before answering: the request is over.
int on_name_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto& wait = *static_cast<Wait*>(userdata);
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  if (wait.portal_sender == name && new_owner[0] == '\0') wait.done = true;
  return 0;
}

MessagePtr open_file_call(sd_bus* bus, const std::string& token) {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus, &raw, kPortalName, kPortalPath, kFileChooser,
                                     "OpenFile") < 0) {
    return nullptr;
  }
  MessagePtr m(raw);
  // parent window, title (both empty: no owner, the chooser's own title), then the options.
  int r = sd_bus_message_append(m.get(), "ss", "", "");
  if (r >= 0) r = sd_bus_message_open_container(m.get(), SD_BUS_TYPE_ARRAY, "{sv}");
  if (r >= 0) r = sd_bus_message_append(m.get(), "{sv}", "handle_token", "s", token.c_str());
  if (r >= 0) r = sd_bus_message_append(m.get(), "{sv}", "multiple", "b", 1);
  // One filter, "All Files", a glob (type 0) matching every name.
  if (r >= 0)
    r = sd_bus_message_append(m.get(), "{sv}", "filters", "a(sa(us))", 1, "All Files", 1, 0u, "*");
  if (r >= 0) r = sd_bus_message_close_container(m.get());
  return r >= 0 ? std::move(m) : nullptr;
}

// Runs the bus until the request is over or the connection fails.
void wait_for_response(sd_bus* bus, Wait& wait) {
  while (!wait.done) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return;
    if (r > 0) continue;
    r = sd_bus_wait(bus, UINT64_MAX);
    if (r < 0 && r != -EINTR) return;
  }
}

}  // namespace

std::optional<std::vector<std::string>> portal_open_files() {
  sd_bus* raw_bus = nullptr;
  if (sd_bus_open_user(&raw_bus) < 0) return std::nullopt;
  BusPtr bus(raw_bus);
  const char* unique = nullptr;
  if (sd_bus_get_unique_name(bus.get(), &unique) < 0) return std::nullopt;

  // Subscribe before calling: a fast portal may answer before the call returns.
  const std::string token = next_token();
  const std::string expected_path =
      std::string(kPortalPath) + "/request/" + sender_path_element(unique) + "/" + token;
  Wait wait;
  sd_bus_slot* raw_slot = nullptr;
  if (sd_bus_match_signal(bus.get(), &raw_slot, nullptr, expected_path.c_str(), kRequest,
                          "Response", on_response, &wait) < 0) {
    return std::nullopt;
  }
  SlotPtr response_slot(raw_slot);

  MessagePtr call = open_file_call(bus.get(), token);
  if (!call) return std::nullopt;
  ErrorGuard error;
  sd_bus_message* raw_reply = nullptr;
  if (sd_bus_call(bus.get(), call.get(), 0, &error.error, &raw_reply) < 0) return std::nullopt;
  MessagePtr reply(raw_reply);

  const char* handle = nullptr;
  if (sd_bus_message_read(reply.get(), "o", &handle) < 0) return std::vector<std::string>{};
  const char* portal = sd_bus_message_get_sender(reply.get());
  wait.portal_sender = portal ? portal : "";

  // Older portals ignore handle_token and answer on a path of their own.
  SlotPtr handle_slot;
  if (expected_path != handle) {
    raw_slot = nullptr;
    if (sd_bus_match_signal(bus.get(), &raw_slot, nullptr, handle, kRequest, "Response",
                            on_response, &wait) < 0) {
      return std::vector<std::string>{};
    }
    handle_slot.reset(raw_slot);
  }
  SlotPtr owner_slot;
  if (!wait.portal_sender.empty()) {
    const std::string rule =
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',arg0='" +
        wait.portal_sender + "'";
    raw_slot = nullptr;
    if (sd_bus_add_match(bus.get(), &raw_slot, rule.c_str(), on_name_owner_changed, &wait) < 0) {
      return std::vector<std::string>{};
    }
    owner_slot.reset(raw_slot);
    // It may have left between its reply and our subscription. Its Response, if it sent
    // one, is already queued: the bus delivers in order.
    ErrorGuard owner_error;
    sd_bus_message* owner_reply = nullptr;
    if (sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetNameOwner", &owner_error.error, &owner_reply,
                           "s", wait.portal_sender.c_str()) < 0) {
      while (!wait.done && sd_bus_process(bus.get(), nullptr) > 0) {
      }
      return std::move(wait.uris);
    }
    sd_bus_message_unref(owner_reply);
  }

  // Signals that came in during the calls above are queued; callbacks run only from here on,
  // once the portal's name is known.
  wait_for_response(bus.get(), wait);
  return std::move(wait.uris);
}

}  // namespace bf
