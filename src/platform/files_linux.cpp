#include "platform/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace bf {

namespace {

IoError last_error() {
  return io_error_from_errno(errno);
}

// Closes the descriptor on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // close() reports delayed write errors on some file systems (NFS), so a writer checks it.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Result<void, IoError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::atomic<std::uint64_t> temp_counter{0};

// Unique among this process's threads by the counter and among processes by the pid; the
// leading dot keeps it out of the way of anyone listing the folder.
std::filesystem::path temp_path_for(const std::filesystem::path& path) {
  std::string name = "." + path.filename().string() + "." + std::to_string(::getpid()) + "-" +
                     std::to_string(temp_counter.fetch_add(1)) + ".tmp";
  return path.parent_path() / name;
}

// Names created, renamed or removed in a folder reach the device with the folder itself.
// Failures ignored: the change has happened, and nobody could undo it.
void sync_folder_of(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path().empty() ? "." : path.parent_path();
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
}

}  // namespace

Result<std::string, IoError> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(last_error());
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// `mode` is the new file's permissions before the umask; O_EXCL makes sure they are the ones
// it gets, as nobody else's file can be taken over under the temporary name.
Result<void, IoError> replace_with_mode(const std::filesystem::path& path, std::string_view content,
                                        Durability durability, mode_t mode) {
  // A stale temporary file of a crashed process with a recycled pid only costs a retry.
  std::filesystem::path temp;
  int raw_fd = -1;
  for (int attempt = 0; attempt < 8 && raw_fd < 0; ++attempt) {
    temp = temp_path_for(path);
    raw_fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
    if (raw_fd < 0 && errno != EEXIST) return fail(last_error());
  }
  if (raw_fd < 0) return fail(io_error_from_errno(EEXIST));
  Fd fd(raw_fd);

  auto discard = [&](IoError error) -> Result<void, IoError> {
    ::unlink(temp.c_str());
    return fail(std::move(error));
  };
  if (auto written = write_all(fd.get(), content); !written) return discard(written.error());
  if (durability == Durability::Synced && ::fsync(fd.get()) != 0) return discard(last_error());
  if (fd.close() != 0) return discard(last_error());
  if (::rename(temp.c_str(), path.c_str()) != 0) return discard(last_error());
  // The new name itself lives in the folder; without this a crash may bring back the old one.
  if (durability == Durability::Synced) sync_folder_of(path);
  return {};
}

}  // namespace

Result<void, IoError> replace_file(const std::filesystem::path& path, std::string_view content,
                                   Durability durability) {
  return replace_with_mode(path, content, durability, 0666);
}

Result<void, IoError> replace_private_file(const std::filesystem::path& path,
                                           std::string_view content) {
  return replace_with_mode(path, content, Durability::Synced, 0600);
}

Result<void, IoError> rename_no_replace(const std::filesystem::path& from,
                                        const std::filesystem::path& to, Durability durability) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return fail(last_error());
    // A file system without RENAME_NOREPLACE: a hard link fails the same way when `to` exists.
    if (::link(from.c_str(), to.c_str()) != 0) return fail(last_error());
    ::unlink(from.c_str());
  }
  if (durability == Durability::Synced) sync_folder_of(to);
  return {};
}

bool entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace bf
