#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace bf {
namespace {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The strings stay owned by `argv`; exec only needs them until it replaces the image.
std::vector<char*> exec_arguments(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The PATH search happens before fork: execvp is not async-signal-safe, and a forked child
// of a threaded process may only make such calls.
std::optional<std::string> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  const std::string path_list = env ? env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path_list.size()) {
    std::size_t end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    // An empty PATH entry means the working folder.
    const std::string dir = end > start ? path_list.substr(start, end - start) : std::string(".");
    std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

int wait_exit_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  wait_exit_status(pid);
}

// Runs in the grandchild between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_detached_child(const char* program, char* const* args, int error_fd) {
  ::setsid();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Ignored signals survive exec; a network program ignores SIGPIPE, its children should not.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd >= 0) ::dup2(null_fd, 0);
  // Sockets and files of ours must not live on in an application that runs for hours.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(program, args, environ);
  int err = errno;
  [[maybe_unused]] auto written = ::write(error_fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

bool spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  const auto program = find_program(argv[0]);
  if (!program) return false;
  auto args = exec_arguments(argv);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);

  // Fork twice: the middle process exits at once and is reaped here, which leaves the
  // grandchild to init. Nothing then has to wait for the program, however long it runs.
  const pid_t middle = ::fork();
  if (middle < 0) return false;
  if (middle == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      int err = errno;
      [[maybe_unused]] auto written = ::write(write_end.get(), &err, sizeof err);
      ::_exit(1);
    }
    if (grandchild > 0) ::_exit(0);
    exec_detached_child(program->c_str(), args.data(), write_end.get());
  }
  write_end.reset();
  wait_exit_status(middle);

  // The write end closes on a successful exec (CLOEXEC): no bytes means the program runs.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(read_end.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

Result<RunOutput, RunError> run_and_capture(const std::vector<std::string>& argv,
                                            std::optional<std::chrono::milliseconds> timeout) {
  using Clock = std::chrono::steady_clock;
  if (argv.empty()) return fail(RunError::not_started);
  const auto deadline = Clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  auto args = exec_arguments(argv);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(RunError::not_started);
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t to_default;
  sigemptyset(&to_default);
  sigaddset(&to_default, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &to_default);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // glibc reports a failed exec (missing program) as the return value.
  const int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  write_end.reset();
  if (rc != 0) return fail(RunError::not_started);

  auto remaining_ms = [&]() -> int {
    if (!timeout) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(std::min<long long>(left, 60'000)) : 0;
  };

  RunOutput result;
  char buf[65536];
  for (;;) {
    const int wait_ms = remaining_ms();
    if (wait_ms == 0) {
      kill_and_reap(pid);
      return fail(RunError::timed_out);
    }
    pollfd p{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;  // cannot happen short of ENOMEM; the exit status still counts
    if (ready == 0) continue;
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    result.standard_output.append(buf, static_cast<std::size_t>(n));
    if (result.standard_output.size() > kMaxCapturedOutput) {
      kill_and_reap(pid);
      return fail(RunError::too_much_output);
    }
  }
  read_end.reset();

  if (!timeout) {
    result.exit_status = wait_exit_status(pid);
    return result;
  }
  // The output has ended but the program may still run (it closed its standard output).
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      result.exit_status = WIFEXITED(status)     ? WEXITSTATUS(status)
                           : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                                 : -1;
      return result;
    }
    if (done < 0 && errno != EINTR) {
      result.exit_status = -1;
      return result;
    }
    if (remaining_ms() == 0) {
      kill_and_reap(pid);
      return fail(RunError::timed_out);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace bf
