/*
 * Keeps the folder open as a descriptor and reaches its entries relative to that, so a path that
 * later leads elsewhere does not change which folder is used. Callers get a folder only through
 * open_existing, which checks the owner of a link at the path and then the folder itself;
 * open_or_make passes through it before and after making one. names and replace throw on failure,
 * read answers nothing, and remove stays silent.
 */
#include "fs/private_folder.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <system_error>

#include "fs/descriptor_posix.h"
#include "fs/path_text.h"

namespace fs = std::filesystem;

namespace respaldo {
namespace {

// A link another account owns could be pointed elsewhere between two runs.
void refuse_a_strangers_link(const fs::path& path) {
  struct stat link {};
  // lstat looks at the link, not at what it leads to. Where there is no link, the ownership check
  // on the open folder decides alone.
  if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return;
  if (link.st_uid == ::geteuid() || link.st_uid == 0) return;
  // Mode 0 cannot raise a complaint about permissions, so the text is about the owner alone. Cut
  // at its first comma it gives, say, "is a link that belongs to the account bob (uid 1001), who
  // could point it elsewhere".
  Ownership ownership = ownership_rule(link.st_uid, 0, ::geteuid(), path);
  ownership.problem = "is a link that " + ownership.problem.substr(0, ownership.problem.find(',')) +
                      ", who could point it elsewhere";
  ownership.fix = "rm " + utf8(path) + " && mkdir -m 700 " + utf8(path);
  throw UntrustedFolder(path, ownership);
}

// Joins two draws into 64 bits and writes them as 16 hexadecimal digits, the highest four bits
// first.
std::string unique_tag() {
  std::random_device device;
  const std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  std::string tag;
  for (int shift = 60; shift >= 0; shift -= 4) tag += "0123456789abcdef"[(value >> shift) & 0xf];
  return tag;
}

}  // namespace

UntrustedFolder::UntrustedFolder(const fs::path& folder, Ownership ownership)
    : Failure("the folder " + utf8(folder) + " " + ownership.problem), ownership_(std::move(ownership)) {}

std::unique_ptr<PrivateFolder> PrivateFolder::open_existing(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // Only absence gives null, which open_or_make takes as leave to make the folder. A plain file
    // at the path fails with ENOTDIR and throws.
    if (errno == ENOENT) return nullptr;
    throw os_failure("cannot open the folder " + utf8(path), errno);
  }
  // From here the object owns the descriptor, so it is closed when a check below throws.
  std::unique_ptr<PrivateFolder> folder(new PrivateFolder(fd, path));
  refuse_a_strangers_link(path);
  Ownership ownership = ownership_of(fd, path, true);
  if (!ownership.trusted()) throw UntrustedFolder(path, std::move(ownership));
  return folder;
}

std::unique_ptr<PrivateFolder> PrivateFolder::open_or_make(const fs::path& path) {
  if (auto folder = open_existing(path)) return folder;
  std::error_code error;
  // The error is not looked at: if a parent is still missing, mkdir fails next and its errno is
  // reported.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), error);
  // EEXIST means that something took the name since the first look; it goes through the same
  // checks below as a folder found at the start.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw os_failure("cannot make the folder " + utf8(path), errno);
  }
  auto folder = open_existing(path);
  if (!folder) throw Failure("cannot make the folder " + utf8(path) + ": it went away at once");
  return folder;
}

PrivateFolder::~PrivateFolder() { ::close(fd_); }

std::vector<std::string> PrivateFolder::names() const {
  // A description of its own: the held one's place in the listing stays.
  const int listed = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) throw os_failure("cannot list the folder " + utf8(path_), errno);
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    // Kept before close, which may change errno.
    const int error = errno;
    ::close(listed);
    throw os_failure("cannot list the folder " + utf8(path_), error);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // is cleared before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) throw os_failure("cannot list the folder " + utf8(path_), error);
  return names;
}

std::optional<std::string> PrivateFolder::read(const std::string& name, std::uint64_t max_size) const {
  // O_NOFOLLOW: a link at the name is refused, not followed; O_NONBLOCK: a
  // FIFO there does not hold the run.
  const Descriptor file(::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return std::nullopt;
  struct stat status {};
  // The type is taken from the open descriptor, so what is checked is what is read, even if the
  // name changes hands meanwhile.
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(status.st_size) > max_size) return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
    // The file may grow after fstat, so the limit is applied again to what has really arrived.
    if (content.size() > max_size) return std::nullopt;
  }
}

void PrivateFolder::replace(const std::string& name, const std::string& content) {
  // The new file lies in the same folder as its target, so the rename below stays within one file
  // system and swaps the name in one step.
  const std::string written = name + "." + unique_tag() + ".new";
  const int fd = ::openat(fd_, written.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) throw os_failure("cannot make " + utf8(path_ / written), errno);
  bool whole = true;
  int error = 0;
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) {
      whole = false;
      error = errno;
      break;
    }
    // write may take less than it was given: of 10000 bytes with 4096 taken, the next round offers
    // the remaining 5904.
    done += static_cast<std::size_t>(wrote);
  }
  // close can be the first to report a failed write, so it counts as one; an earlier error is
  // kept, since it is the cause.
  if (::close(fd) != 0 && whole) {
    whole = false;
    error = errno;
  }
  // Only a file written whole gets the name; until then the old content stays in place.
  if (whole && ::renameat(fd_, written.c_str(), fd_, name.c_str()) != 0) {
    ::unlinkat(fd_, written.c_str(), 0);
    throw os_failure("cannot put " + utf8(path_ / name) + " in place", errno);
  }
  if (!whole) {
    ::unlinkat(fd_, written.c_str(), 0);
    throw os_failure("cannot write " + utf8(path_ / written), error);
  }
}

// With flag 0 unlinkat removes no folder, and its result is dropped, so a missing name is no
// error.
void PrivateFolder::remove(const std::string& name) noexcept { ::unlinkat(fd_, name.c_str(), 0); }

}  // namespace respaldo
