/*
 * Takes a non-blocking exclusive flock on the opened folder; the descriptor kept in folder_
 * carries the lock.
 */
#include "fs/folder_lock.h"

#include <cerrno>
#include <sys/file.h>

#include "base/failure.h"
#include "fs/open_folder_posix.h"
#include "fs/path_text.h"

namespace respaldo {

FolderLock::FolderLock(const std::string& folder) {
  folder_.path = local_folder_path(folder);
  OpenFolderPtr opened = open_local_folder(folder_.path, "cannot lock the local folder " + folder);
  // Nothing there to send or to delete, so nothing to guard.
  if (!opened) return;
  int result;
  do {
    result = ::flock(opened->fd(), LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    if (errno == EWOULDBLOCK) throw Failure("another run is using " + folder);
    throw os_failure("cannot lock the local folder " + folder, errno);
  }
  // Stored only once flock has succeeded, because held() reads a non-null pointer as a lock held.
  folder_.opened = std::move(opened);
}

// Closing the descriptor releases the lock, so a copy of folder().opened that outlives this object
// keeps the folder locked.
FolderLock::~FolderLock() = default;

void throw_if_folder_locked(const std::string& folder) { const FolderLock lock(folder); }

bool FolderLock::held() const { return folder_.opened != nullptr; }

bool is_folder_lock_file(const std::filesystem::path&) { return false; }

}  // namespace respaldo
