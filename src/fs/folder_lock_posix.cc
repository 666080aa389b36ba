#include "fs/folder_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/failure.h"
#include "fs/local_files.h"

namespace respaldo {

FolderLock::FolderLock(const std::string& folder) {
  const int fd = ::open(local_folder_path(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // Nothing there to send or to delete, so nothing to guard.
    if (errno == ENOENT || errno == ENOTDIR) return;
    throw os_failure("cannot lock the local folder " + folder, errno);
  }
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) throw Failure("another run is using " + folder);
    throw os_failure("cannot lock the local folder " + folder, error);
  }
  fd_ = fd;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool FolderLock::held() const { return fd_ >= 0; }

bool is_folder_lock_file(const std::filesystem::path&) { return false; }

}  // namespace respaldo
