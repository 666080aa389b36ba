#include "fs/local_files.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <utility>

#include "base/failure.h"
#include "fs/descriptor_posix.h"

namespace fs = std::filesystem;

namespace respaldo {
namespace {

LocalStamp stamp_of(const struct stat& status) {
  LocalStamp stamp;
  stamp.size = static_cast<std::uint64_t>(status.st_size);
  const std::chrono::sys_time<std::chrono::nanoseconds> modified{std::chrono::seconds(status.st_mtim.tv_sec) +
                                                                 std::chrono::nanoseconds(status.st_mtim.tv_nsec)};
  stamp.modified = std::chrono::time_point_cast<fs::file_time_type::duration>(std::chrono::file_clock::from_sys(modified));
  stamp.device = static_cast<std::uint64_t>(status.st_dev);
  stamp.file_id = static_cast<std::uint64_t>(status.st_ino);
  return stamp;
}

LocalEntryType type_of(mode_t mode) {
  if (S_ISREG(mode)) return LocalEntryType::kFile;
  if (S_ISDIR(mode)) return LocalEntryType::kFolder;
  if (S_ISLNK(mode)) return LocalEntryType::kLink;
  return LocalEntryType::kOther;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A writer that opens a file while we hold a lease on it makes the kernel send
// us SIGIO, whose default action ends the process. Nothing here asks for that
// signal otherwise, so it is ignored, once, unless someone installed a handler.
void ignore_lease_breaks() {
  static const bool ignored = [] {
    struct sigaction current {};
    if (::sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGIO, &ignore, nullptr);
    }
    return true;
  }();
  (void)ignored;
}

// A read lease on a file open for reading, given back when the object goes.
// The kernel refuses it with EAGAIN while any process has the file open for
// writing, which is how a file still being written shows. It refuses it for
// other reasons too (EACCES: the file is another owner's and we lack
// CAP_LEASE; EINVAL: a file system without leases): then nothing can be told
// either way, and why_not_told() says why.
class ReadLease {
 public:
  enum class State { kHeld, kWriterHasItOpen, kCannotTell };

  explicit ReadLease(int fd) : fd_(fd) {
    ignore_lease_breaks();
    if (::fcntl(fd_, F_SETLEASE, F_RDLCK) == 0) {
      state_ = State::kHeld;
    } else {
      refusal_ = errno;
      state_ = refusal_ == EAGAIN ? State::kWriterHasItOpen : State::kCannotTell;
    }
  }
  ~ReadLease() {
    if (state_ == State::kHeld) ::fcntl(fd_, F_SETLEASE, F_UNLCK);
  }
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;

  State state() const { return state_; }

  // Of kCannotTell: why no lease could be had, for the person who can change
  // that (the account the program runs as, or where the files are kept).
  std::string why_not_told() const {
    switch (refusal_) {
      case EACCES:
      case EPERM:
        return "no lease on another account's file without CAP_LEASE";
      case EINVAL:
        return "its file system grants no leases";
      default:
        return std::string("no lease: ") + std::strerror(refusal_);
    }
  }

  // Whether a writer began to open the file since the lease was taken: the
  // kernel then marks the lease as breaking (F_GETLEASE no longer reports the
  // read lease), and the writer waits until we give it back.
  bool broken() const { return state_ == State::kHeld && ::fcntl(fd_, F_GETLEASE) != F_RDLCK; }

 private:
  int fd_;
  State state_;
  int refusal_ = 0;
};

}  // namespace

OpenFolder::~OpenFolder() {
  if (fd_ >= 0) ::close(fd_);
}

OpenFolderPtr open_local_folder(const fs::path& folder, const std::string& operation) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return nullptr;
    throw os_failure(operation, errno);
  }
  return std::make_shared<const OpenFolder>(fd);
}

OpenFolderPtr open_subfolder(const OpenFolderPtr& parent, const fs::path& name, const std::string& operation) {
  // O_NOFOLLOW and O_DIRECTORY: a link or a file in the folder's place fails
  // (ENOTDIR, or ELOOP) rather than leading elsewhere.
  const int fd = ::openat(parent->fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return nullptr;
    throw os_failure(operation, errno);
  }
  return std::make_shared<const OpenFolder>(fd);
}

struct FolderListing::State {
  DIR* dir = nullptr;
  ~State() {
    if (dir != nullptr) ::closedir(dir);
  }
};

FolderListing::FolderListing(const OpenFolder& folder) : state_(std::make_unique<State>()) {
  // The listing reads through a descriptor of its own, which closedir closes;
  // the folder's stays open for opening and examining what it lists.
  const int fd = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw os_failure("cannot list the folder", errno);
  state_->dir = ::fdopendir(fd);
  if (state_->dir == nullptr) {
    const int error = errno;
    ::close(fd);
    throw os_failure("cannot list the folder", error);
  }
  // A duplicate shares its position with the folder's own descriptor, which an
  // earlier listing of the same open folder (the upload's, before the
  // clean-up's) left at the end.
  ::rewinddir(state_->dir);
}

FolderListing::~FolderListing() = default;
FolderListing::FolderListing(FolderListing&&) noexcept = default;
FolderListing& FolderListing::operator=(FolderListing&&) noexcept = default;

std::optional<FolderListing::Item> FolderListing::next() {
  for (;;) {
    errno = 0;
    const struct dirent* found = ::readdir(state_->dir);
    if (found == nullptr) {
      if (errno != 0) throw os_failure("cannot list the folder", errno);
      return std::nullopt;
    }
    if (std::strcmp(found->d_name, ".") == 0 || std::strcmp(found->d_name, "..") == 0) continue;
    Item item{fs::path(found->d_name), LocalEntryType::kUnknown};
    // The listing's own type where the file system gives one: a stat per entry
    // would show in a run of many small files.
    switch (found->d_type) {
      case DT_REG: item.type = LocalEntryType::kFile; break;
      case DT_DIR: item.type = LocalEntryType::kFolder; break;
      case DT_LNK: item.type = LocalEntryType::kLink; break;
      case DT_UNKNOWN: {
        struct stat status {};
        if (::fstatat(::dirfd(state_->dir), found->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
          item.type = type_of(status.st_mode);
        }
        break;
      }
      default: item.type = LocalEntryType::kOther; break;
    }
    return item;
  }
}

std::optional<LocalStamp> regular_file_stamp(const OpenFolder& folder, const fs::path& name) {
  struct stat status {};
  if (::fstatat(folder.fd(), name.c_str(), &status, 0) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return stamp_of(status);
}

bool is_folder_itself(const OpenFolder& folder, const fs::path& name) {
  struct stat status {};
  return ::fstatat(folder.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

void delete_local_file(const OpenFolder& folder, const fs::path& name) {
  if (::unlinkat(folder.fd(), name.c_str(), 0) != 0) throw os_failure("cannot delete the file", errno);
}

void remove_local_folder(const OpenFolder& folder, const fs::path& name) {
  if (::unlinkat(folder.fd(), name.c_str(), AT_REMOVEDIR) != 0) throw os_failure("cannot remove the folder", errno);
}

VerifiedDeletion delete_verified_file(const OpenFolder& folder, const fs::path& name, const LocalStamp& verified) {
  struct stat own {};
  if (::fstatat(folder.fd(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return VerifiedDeletion::kNotAFile;
  if (S_ISLNK(own.st_mode)) {
    // Only the link goes: the file it points to, and whatever a writer puts
    // there, stays.
    const auto stamp = regular_file_stamp(folder, name);
    if (!stamp) return VerifiedDeletion::kNotAFile;
    if (*stamp != verified) return VerifiedDeletion::kChanged;
    delete_local_file(folder, name);
    return VerifiedDeletion::kDeleted;
  }
  if (!S_ISREG(own.st_mode)) return VerifiedDeletion::kNotAFile;
  if (stamp_of(own) != verified) return VerifiedDeletion::kChanged;

  // Opened only to hold a lease on it across the deletion. A file that cannot
  // be opened (no read permission) is deleted on its stamp alone, as where no
  // lease can be taken.
  const Descriptor file(
      ::openat(folder.fd(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  std::optional<ReadLease> lease;
  if (file.get() >= 0) {
    lease.emplace(file.get());
    if (lease->state() == ReadLease::State::kWriterHasItOpen) throw HeldBack(kOpenForWriting);
    // Looked at again under the lease: a writer that came and went since the
    // first look has changed the stamp, and none can come now unseen.
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0 || !same_file(opened, own) || stamp_of(opened) != verified) {
      return VerifiedDeletion::kChanged;
    }
  }
  // The name must still hold the file checked, and no writer may have begun to
  // open it in the meantime (it waits on the lease; it would write into a
  // deleted file).
  struct stat now {};
  if (::fstatat(folder.fd(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, own)) {
    return VerifiedDeletion::kChanged;
  }
  if (lease && lease->broken()) throw HeldBack(kOpenForWriting);
  delete_local_file(folder, name);
  // A writer that began to open it between the last look and the deletion
  // writes into a deleted file. Nothing can bring the name back; the line
  // says so rather than nothing.
  if (lease && lease->broken()) {
    throw Failure("deleted, but another program opened the file for writing at that moment; what it writes "
                  "now is not kept");
  }
  return VerifiedDeletion::kDeleted;
}

LocalFileReader::LocalFileReader(OpenFolderPtr folder, fs::path name)
    : folder_(std::move(folder)), name_(std::move(name)) {}

LocalFileReader::LocalFileReader(LocalFileReader&& other) noexcept
    : folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      opened_(other.opened_),
      read_observer_(std::move(other.read_observer_)),
      writers_unseen_(std::move(other.writers_unseen_)),
      fd_(std::exchange(other.fd_, -1)) {}

LocalFileReader::~LocalFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<LocalFileReader> open_local_file(const LocalEntry& entry) {
  if (!entry.parent) return std::nullopt;
  if (!may_be_read_as_file(entry)) return std::nullopt;
  LocalFileReader reader(entry.parent, entry.name);
  // O_NONBLOCK: a pipe put in the file's place must not keep the run waiting
  // for a writer. It changes nothing for a regular file.
  reader.fd_ = ::openat(entry.parent->fd(), entry.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (reader.fd_ < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw os_failure("cannot open the file for reading", errno);
  }
  struct stat status {};
  if (::fstat(reader.fd_, &status) != 0) throw os_failure("cannot open the file for reading", errno);
  if (!S_ISREG(status.st_mode)) return std::nullopt;
  reader.opened_ = stamp_of(status);
  // Given back at once: held while the file is sent, it would keep a writer
  // that comes meanwhile waiting on us. What changes during the transfer shows
  // in the stamps compared after it.
  const ReadLease lease(reader.fd_);
  if (lease.state() == ReadLease::State::kWriterHasItOpen) throw HeldBack(kOpenForWriting);
  if (lease.state() == ReadLease::State::kCannotTell) reader.writers_unseen_ = lease.why_not_told();
  return reader;
}

LocalStamp LocalFileReader::stamp() const {
  struct stat status {};
  if (::fstat(fd_, &status) != 0) throw os_failure("cannot read the file's size", errno);
  return stamp_of(status);
}

void LocalFileReader::rewind() {
  if (::lseek(fd_, 0, SEEK_SET) != 0) throw os_failure("cannot read the file from its start again", errno);
}

void LocalFileReader::seek(std::uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) {
    throw os_failure("cannot read the file from byte " + std::to_string(offset), errno);
  }
}

size_t LocalFileReader::read_at(std::uint64_t offset, char* buffer, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::pread(fd_, buffer + filled, size - filled, static_cast<off_t>(offset + filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw os_failure("cannot read the file", errno);
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  return filled;
}

size_t LocalFileReader::read(char* buffer, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::read(fd_, buffer + filled, size - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw os_failure("cannot read the file", errno);
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  if (read_observer_) read_observer_(filled);
  return filled;
}

}  // namespace respaldo
