#pragma once
// An empty network namespace (loopback only) for programs that start discovery: nothing
// they send can leave the machine. Deleted with the guard.
//
// An X server started inside is reached from inside: its abstract socket belongs to the
// namespace, while the socket file in /tmp/.X11-unix can be taken over by a server that
// another test starts at the same moment in another namespace.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace bf::test {

class PrivateNetwork {
 public:
  explicit PrivateNetwork(const std::string& tag)
      : name_("bf-" + tag + "-" + std::to_string(::getpid())) {
    using namespace std::chrono_literals;
    auto added = run_and_capture({"ip", "netns", "add", name_}, 10s);
    if (!added || added->exit_status != 0) return;
    auto up = run_and_capture({"ip", "-n", name_, "link", "set", "lo", "up"}, 10s);
    ok_ = up && up->exit_status == 0;
  }
  ~PrivateNetwork() {
    using namespace std::chrono_literals;
    (void)run_and_capture({"ip", "netns", "delete", name_}, 10s);
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  bool ok() const { return ok_; }
  // argv run inside the namespace: `ip netns exec` joins it and execs, keeping the pid.
  std::vector<std::string> inside(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    return argv;
  }

  // Runs `work` on a thread of its own that has joined the namespace; false when it could
  // not join (and `work` did not run).
  template <class Work>
  bool run_inside(Work&& work) const {
    bool joined = false;
    std::thread([&] {
      const int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      joined = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (joined) work();
    }).join();
    return joined;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace bf::test
