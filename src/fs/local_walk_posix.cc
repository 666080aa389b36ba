#include "fs/local_walk.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/failure.h"
#include "fs/open_folder_posix.h"

namespace fs = std::filesystem;

namespace respaldo {
namespace {

LocalEntryType type_of(mode_t mode) {
  if (S_ISREG(mode)) return LocalEntryType::kFile;
  if (S_ISDIR(mode)) return LocalEntryType::kFolder;
  if (S_ISLNK(mode)) return LocalEntryType::kLink;
  return LocalEntryType::kOther;
}

}  // namespace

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

}  // namespace respaldo
