#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/console.h"
#include "transfer/upload_directory.h"

namespace respaldo {

// Points where tests step into a clean-up.
struct CleanUpHooks {
  // After the whole tree was listed, before anything is deleted.
  std::function<void()> after_listing;
};

// Told of what the clean-up does to each file, for a record kept beside its
// lines. `relative` is the path below the local folder with "/" between the
// names (UTF-8, as it came). Must not throw: the clean-up does not stop for
// its record.
// What the clean-up's lines came to.
struct CleanUpCounts {
  std::size_t deleted = 0;    // files deleted ("✓ Archivos eliminados: N")
  std::size_t failed = 0;     // "✗ Error borrando" lines: files and folders
  std::size_t held_back = 0;  // "↻ Aplazado" lines: files opened for writing since they were sent
};

class CleanUpObserver {
 public:
  virtual ~CleanUpObserver() = default;
  virtual void file_deleted(const std::string& relative, std::uint64_t size) = 0;
  // Verified, but no longer the file that was sent: it stays, without a line.
  virtual void file_kept(const std::string& relative) = 0;
  // An entry with a "✗ Error borrando" line: a file, or a folder that could not
  // be removed (no size then).
  virtual void deletion_failed(const std::string& relative, std::optional<std::uint64_t> size,
                               const std::string& reason) = 0;
  // Verified, but another program opened it for writing since: it stays for
  // a later run, which sends it again (HeldBack).
  virtual void deletion_held_back(const std::string& relative, std::uint64_t size, const std::string& reason) = 0;
};

// Clears the local folder after a run: deletes each file on `uploaded_files`
// that is still as it was when verified and that no other program has open for
// writing (see delete_verified_file), then removes the subfolders left empty,
// deepest first. The folder itself stays. Prints a line for each entry that
// fails and, at the end, the counts. Nothing outside the local folder is
// touched, even when a folder in it is swapped for a link meanwhile.
//
// A file that another program opened for writing since it was sent is left
// for a later run, with a line that says so and is no failure; `held_back`
// names the files the upload left for a later run (paths below the local
// folder with "/" between the names, as UploadObserver has them). The folders
// that hold such a file stay, without a line: they are not empty by design.
//
// A run passes the folder it locked (FolderLock::folder()), the one its upload
// walked: the clean-up starts from that open folder, not from its path, which
// may name another folder by now.
CleanUpCounts delete_local_files(const LocalFolder& local, const VerifiedList& uploaded_files, Console& out,
                                 const CleanUpHooks& hooks = {}, CleanUpObserver* observer = nullptr,
                                 const std::vector<std::string>& held_back = {});
// The same for the folder `local_dir` names, opened when the clean-up starts.
CleanUpCounts delete_local_files(const std::string& local_dir, const VerifiedList& uploaded_files, Console& out,
                                 const CleanUpHooks& hooks = {});

}  // namespace respaldo
