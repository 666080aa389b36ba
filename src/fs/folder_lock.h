// One run per local folder. A second run on the same folder could send a file
// again, truncating the server's copy, while the first deletes the local file
// it has just verified: the file would then be nowhere.
#pragma once

#include <filesystem>
#include <string>

#include "fs/local_walk.h"

namespace respaldo {

// An exclusive lock on a local folder for the life of the object, which the
// operating system also drops when the process ends, so that a crashed run
// never leaves a stale lock behind.
//
// The folder is opened once, and the lock is taken on that very folder: the
// run then works on it through folder() and never opens the path again, so the
// folder it locked is the folder it sends from and cleans up, whatever takes
// the path meanwhile.
//
// POSIX: flock on the folder's own descriptor, so nothing is added to the
// folder. Windows cannot lock a folder's handle: there the lock is a hidden
// file directly in the folder (is_folder_lock_file), held open without
// sharing, and the folder's own handle keeps anyone from renaming or replacing
// the folder meanwhile. That file stays when the run ends; it is never sent
// and never deleted.
class FolderLock {
 public:
  // `folder` is the local folder as the settings give it (UTF-8). A folder that
  // does not exist, or is no folder, holds nothing to protect: nothing is
  // locked then, and folder() holds no folder for the whole run. Throws Failure
  // "another run is using <folder>" when another holder has it, and Failure
  // with the cause when it cannot be opened or locked.
  explicit FolderLock(const std::string& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Whether a lock is held (false for a folder that was not there).
  bool held() const;

  // The locked folder, open, with the text its entries are named by; no open
  // folder when none was there.
  const LocalFolder& folder() const { return folder_; }

 private:
  LocalFolder folder_;
#ifdef _WIN32
  void* handle_ = nullptr;  // a HANDLE on the lock file
#endif
};

// Throws as FolderLock does ("another run is using <folder>", or the cause)
// when a run could not take the lock on `folder` now, and leaves nothing
// behind: on POSIX the lock is taken and let go at once; on Windows the lock
// file is opened only where it is there already (where it is not, no run holds
// it), without sharing, and closed at once. For a look that must not hold a
// run off for longer than that moment.
void throw_if_folder_locked(const std::string& folder);

// Whether the entry at `relative` below the local folder is the lock itself, a
// file the upload must skip: on Windows the lock file directly in the folder,
// on POSIX nothing.
bool is_folder_lock_file(const std::filesystem::path& relative);

}  // namespace respaldo
