#pragma once
// Private network namespaces for tests that multicast: made with scripts/netns.sh, deleted
// when the guard goes (also when the test fails). Code runs inside one on a thread that
// joined it with setns; threads it starts stay there.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace bf::test {

class Namespaces {
 public:
  // Nothing when namespaces cannot be made (not root, no iproute2); `why` says so.
  static std::optional<Namespaces> create(int count, std::string& why) {
    if (::geteuid() != 0) {
      why = "network namespaces need root";
      return std::nullopt;
    }
    static std::atomic<int> serial{0};
    std::string prefix = "bfm" + std::to_string(::getpid()) + "_" + std::to_string(serial++);
    Namespaces made(prefix);
    if (std::system(
            (script() + " up " + prefix + " " + std::to_string(count) + " >/dev/null").c_str()) !=
        0) {
      why = "scripts/netns.sh up failed";
      return std::nullopt;
    }
    return made;
  }

  Namespaces(Namespaces&& other) noexcept : prefix_(std::exchange(other.prefix_, {})) {}
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;
  Namespaces& operator=(Namespaces&& other) noexcept {
    if (this != &other) {
      tear_down();
      prefix_ = std::exchange(other.prefix_, {});
    }
    return *this;
  }
  ~Namespaces() { tear_down(); }

  std::string name(int index) const { return prefix_ + "-n" + std::to_string(index); }

  // Runs a shell command inside namespace `index`; its exit status.
  int shell(int index, const std::string& command) const {
    return std::system(("ip netns exec " + name(index) + " " + command).c_str());
  }

  // Runs fn on a new thread inside namespace `index`. fn never runs if the thread could not
  // enter the namespace: nothing may multicast in the host's own namespace.
  template <class F>
  bool run_in(int index, F&& fn) const {
    bool entered = false;
    std::string path = "/run/netns/" + name(index);
    std::thread thread([&] {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      bool joined = ::setns(fd, CLONE_NEWNET) == 0;
      struct stat want {};
      struct stat have {};
      bool same = ::fstat(fd, &want) == 0 && ::stat("/proc/thread-self/ns/net", &have) == 0 &&
                  want.st_ino == have.st_ino && want.st_dev == have.st_dev;
      ::close(fd);
      if (!joined || !same) return;
      entered = true;
      fn();
    });
    thread.join();
    return entered;
  }

 private:
  explicit Namespaces(std::string prefix) : prefix_(std::move(prefix)) {}
  void tear_down() {
    if (!prefix_.empty()) (void)!std::system((script() + " down " + prefix_).c_str());
    prefix_.clear();
  }
  static std::string script() { return std::string(BF_SOURCE_DIR) + "/scripts/netns.sh"; }
  std::string prefix_;
};

// Everything a shell command prints on standard output; the command bounds its own time.
inline std::string run_output(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  std::array<char, 512> buffer;
  while (std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) out += buffer.data();
  return out;
}

}  // namespace bf::test
