// A stand-in for xdg-desktop-portal's FileChooser on a test's private session bus.
//
//   bf_fake_file_chooser_portal RECORD MODE [URI...]
//
// It owns org.freedesktop.portal.Desktop, prints "ready" once it does, and answers OpenFile
// on the request path the caller's handle_token asks for. RECORD receives the call's title,
// options and sender, one "key=value" per line. MODE:
//   answer  Response 0 with the URIs
//   answer-then-leave  the same, then it leaves the bus at once
//   cancel  Response 1
//   vanish  replies to the call, then leaves the bus a little later without a Response
//   forged  a second connection first sends a Response 0 naming /etc/passwd to the same
//           path, then the portal answers like "answer"
// It ends by itself after 30 seconds so that a failed test cannot leave it behind.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Config {
  std::string record;
  std::string mode;
  std::vector<std::string> uris;
  sd_bus* forger = nullptr;
};

std::string request_path(const char* sender, const std::string& token) {
  std::string s = sender && sender[0] == ':' ? sender + 1 : (sender ? sender : "");
  for (char& c : s) {
    if (c == '.') c = '_';
  }
  return "/org/freedesktop/portal/desktop/request/" + s + "/" + token;
}

int send_response(sd_bus* bus, const std::string& path, unsigned code,
                  const std::vector<std::string>& uris) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_signal(bus, &m, path.c_str(), "org.freedesktop.portal.Request",
                                    "Response");
  if (r < 0) return r;
  sd_bus_message_append(m, "u", code);
  sd_bus_message_open_container(m, 'a', "{sv}");
  if (code == 0) {
    std::vector<char*> strv;
    for (const auto& u : uris) strv.push_back(const_cast<char*>(u.c_str()));
    strv.push_back(nullptr);
    sd_bus_message_open_container(m, 'e', "sv");
    sd_bus_message_append(m, "s", "uris");
    sd_bus_message_open_container(m, 'v', "as");
    sd_bus_message_append_strv(m, strv.data());
    sd_bus_message_close_container(m);
    sd_bus_message_close_container(m);
  }
  sd_bus_message_close_container(m);
  r = sd_bus_send(bus, m, nullptr);
  sd_bus_message_unref(m);
  sd_bus_flush(bus);
  return r;
}

int on_open_file(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto& config = *static_cast<Config*>(userdata);
  const char* parent = nullptr;
  const char* title = nullptr;
  sd_bus_message_read(m, "ss", &parent, &title);
  std::ofstream record(config.record);
  record << "parent=" << parent << "\ntitle=" << title << "\n";
  std::string token;
  sd_bus_message_enter_container(m, 'a', "{sv}");
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(m, "s", &key);
    const std::string k = key;
    if (k == "handle_token") {
      const char* t = nullptr;
      sd_bus_message_read(m, "v", "s", &t);
      token = t;
      record << "handle_token=" << token << "\n";
    } else if (k == "multiple") {
      int b = 0;
      sd_bus_message_read(m, "v", "b", &b);
      record << "multiple=" << b << "\n";
    } else if (k == "filters") {
      sd_bus_message_enter_container(m, 'v', "a(sa(us))");
      sd_bus_message_enter_container(m, 'a', "(sa(us))");
      while (sd_bus_message_enter_container(m, 'r', "sa(us)") > 0) {
        const char* name = nullptr;
        sd_bus_message_read(m, "s", &name);
        record << "filter=" << name;
        sd_bus_message_enter_container(m, 'a', "(us)");
        unsigned type = 0;
        const char* pattern = nullptr;
        while (sd_bus_message_read(m, "(us)", &type, &pattern) > 0) {
          record << "|" << type << "|" << pattern;
        }
        sd_bus_message_exit_container(m);
        sd_bus_message_exit_container(m);
        record << "\n";
      }
      sd_bus_message_exit_container(m);
      sd_bus_message_exit_container(m);
    } else {
      record << "other=" << k << "\n";
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  record.close();

  sd_bus* bus = sd_bus_message_get_bus(m);
  const std::string path = request_path(sd_bus_message_get_sender(m), token);
  if (config.mode == "forged" && config.forger) {
    send_response(config.forger, path, 0, {"file:///etc/passwd"});
  }
  sd_bus_reply_method_return(m, "o", path.c_str());
  sd_bus_flush(bus);
  if (config.mode == "vanish") {
    usleep(300'000);  // long enough for the caller to settle into its wait
    sd_bus_flush_close_unref(bus);
    _exit(0);
  }
  send_response(bus, path, config.mode == "cancel" ? 1 : 0, config.uris);
  if (config.mode == "answer-then-leave") {
    sd_bus_flush_close_unref(bus);
    _exit(0);
  }
  return 1;
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("OpenFile", "ssa{sv}", "o", on_open_file, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  Config config{argv[1], argv[2], {argv + 3, argv + argc}};
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return 3;
  if (config.mode == "forged" && sd_bus_open_user(&config.forger) < 0) return 3;
  if (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/portal/desktop",
                               "org.freedesktop.portal.FileChooser", kVtable, &config) < 0) {
    return 4;
  }
  if (sd_bus_request_name(bus, "org.freedesktop.portal.Desktop", 0) < 0) return 5;
  std::printf("ready\n");
  std::fflush(stdout);
  for (int idle = 0; idle < 30;) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) return 6;
    if (r > 0) continue;
    if (sd_bus_wait(bus, 1'000'000) == 0) ++idle;
  }
  return 0;
}
