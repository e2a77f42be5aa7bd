#pragma once
// The panel program as tests run it: a child process with its standard error collected and
// its exit awaited with a limit, and the window-system requests a user would make.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Last: Xlib defines macros (None, Bool) that clash with names in other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace bf::test {

// The program under test: its standard error collected, its exit awaited with a limit.
class Program {
 public:
  Program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (!env.count(name) && name != "DISPLAY" && name != "WAYLAND_DISPLAY") {
        entries.push_back(entry);
      }
    }
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, 1);
      ::dup2(fds[1], 2);
      ::execvpe(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    error_fd_ = fds[0];
    ::fcntl(error_fd_, F_SETFL, O_NONBLOCK);
  }
  pid_t pid() const { return pid_; }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (error_fd_ >= 0) ::close(error_fd_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The wait status once the program has ended; nothing when it runs past `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      drain();
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        drain();
        return status;
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      pollfd p{error_fd_, POLLIN, 0};
      ::poll(&p, 1, 20);
    }
    return std::nullopt;
  }
  const std::string& error_output() const { return error_output_; }

 private:
  void drain() {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(error_fd_, buffer, sizeof buffer)) > 0) {
      error_output_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int error_fd_ = -1;
  std::string error_output_;
};

// The program's mapped top-level window, found by its class.
inline Window find_panel_window(Display* display) {
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) {
    return 0;
  }
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    XClassHint hint{};
    if (!XGetClassHint(display, children[i], &hint)) continue;
    XWindowAttributes attributes{};
    if (std::string(hint.res_class) == "Brackenfly" &&
        XGetWindowAttributes(display, children[i], &attributes) &&
        attributes.map_state == IsViewable) {
      found = children[i];
    }
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  XFree(children);
  return found;
}

// What a window manager sends when the user closes a window.
inline void ask_to_close(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

}  // namespace bf::test
