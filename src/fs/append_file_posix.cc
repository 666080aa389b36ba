#include "fs/append_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

#include "base/failure.h"
#include "fs/path_text.h"

namespace respaldo {
namespace {

// Another process holds the lock only while it looks at the size and renames:
// a moment. One that holds it longer (not one of ours) is not waited for.
constexpr auto kLockWait = std::chrono::seconds(5);
constexpr auto kLockRetry = std::chrono::milliseconds(10);
// A file renamed under our hands again and again is appended to as found.
constexpr int kReopenings = 10;

int open_for_appending(const std::filesystem::path& path) {
  // O_APPEND: every write lands at the end, even with two runs or a person's
  // editor writing too. 0600: a log names every file sent and where, which
  // is nobody else's business.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) throw os_failure("cannot open " + utf8(path), errno);
  return fd;
}

// Takes the lock on the open file, waiting a little for another process to
// let it go. False when it did not.
bool lock(int fd) {
  const auto give_up = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(kLockRetry);
  }
}

class Opened {
 public:
  explicit Opened(int fd) : fd_(fd) {}
  ~Opened() {
    if (fd_ >= 0) ::close(fd_);
  }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

AppendFile::AppendFile(const std::filesystem::path& path) : fd_(open_for_appending(path)), path_(utf8(path)) {}

AppendFile::AppendFile(AppendFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

AppendFile AppendFile::opened_rotating(const std::filesystem::path& path, std::uint64_t max_bytes,
                                       const std::filesystem::path& older, std::string& not_rotated) {
  not_rotated.clear();
  for (int opening = 0;; ++opening) {
    Opened file(open_for_appending(path));
    if (opening == kReopenings) {
      not_rotated = "it was renamed by others again and again";
      return AppendFile(file.release(), utf8(path));
    }
    if (!lock(file.get())) {
      not_rotated = "another program held its lock for more than " + std::to_string(kLockWait.count()) + " s";
      return AppendFile(file.release(), utf8(path));
    }
    // The lock goes with the descriptor, whichever way this is left.
    struct stat held {};
    struct stat named {};
    if (::fstat(file.get(), &held) != 0) throw os_failure("cannot examine " + utf8(path), errno);
    if (::stat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
      continue;  // renamed by another process since it was opened: the name holds its new file
    }
    if (static_cast<std::uint64_t>(held.st_size) <= max_bytes) {
      ::flock(file.get(), LOCK_UN);
      return AppendFile(file.release(), utf8(path));
    }
    if (::rename(path.c_str(), older.c_str()) != 0) {
      not_rotated = os_failure("cannot rename " + utf8(path) + " to " + utf8(older), errno).what();
      ::flock(file.get(), LOCK_UN);
      return AppendFile(file.release(), utf8(path));
    }
    // Begun before the lock on the renamed file goes: whoever waited for it
    // finds this one under the name.
    return AppendFile(open_for_appending(path), utf8(path));
  }
}

void AppendFile::write(std::string_view text) {
  ssize_t written;
  do {
    written = ::write(fd_, text.data(), text.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) throw os_failure("cannot write to " + path_, errno);
  // A second write for the rest could interleave with another writer's line.
  if (static_cast<std::size_t>(written) != text.size()) {
    throw Failure("cannot write to " + path_ + ": only part of a line was written");
  }
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw os_failure("cannot rename " + utf8(from) + " to " + utf8(to), errno);
  }
}

}  // namespace respaldo
