// What the clean-up does to the local folder: finds again the files a walk met,
// deletes each only while it is still the file that was verified, and removes
// the folders that this emptied. All of it through folders held open, never
// through a link on the way.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "fs/local_walk.h"
#include "fs/path_text.h"

namespace respaldo {

// Whether `name` in `folder` is a folder itself, not a link to one.
bool is_folder_itself(const OpenFolder& folder, const std::filesystem::path& name);

// Deletes the file `name` in `folder` (a link itself, never what it points to)
// / removes the empty folder `name` in `folder`; throw Failure with the cause.
void delete_local_file(const OpenFolder& folder, const std::filesystem::path& name);
void remove_local_folder(const OpenFolder& folder, const std::filesystem::path& name);

enum class VerifiedDeletion {
  kDeleted,
  kChanged,    // a file is there, but not as it was verified: it stays
  kNotAFile,   // nothing there that reads as a regular file (gone, a folder, ...)
};

// Deletes the file `name` in `folder` only while it is still the file that was
// verified with `verified` (which file, size and modification time) and no
// other program has it open for writing. A link to such a file is deleted
// itself; the file behind it stays. Throws HeldBack kOpenForWriting
// (fs/open_for_writing.h) when a writer holds the file, and Failure "cannot
// delete the file: cause".
//
// Linux: a read lease (F_SETLEASE) is refused while anyone holds the file open
// for writing, and is held across the deletion: a writer that starts to open
// the file meanwhile breaks it, which shows. Where no lease can be taken (a
// file of another owner without CAP_LEASE, a file system without leases) the
// stamp alone decides, as it does everywhere else.
// Windows: the file is opened for deletion without sharing writing, which a
// writer's handle refuses, and deleted through that handle, so that no writer
// can open it between the check and the deletion.
VerifiedDeletion delete_verified_file(const OpenFolder& folder, const std::filesystem::path& name,
                                      const LocalStamp& verified);

// Deletes file after file as delete_verified_file does, with the same checks,
// for a clean-up of many files. On Linux a file deleted while we hold it open
// (for its lease) is freed when we close it, and that close does the file
// system's work of the deletion: its blocks freed, and on a file system mounted
// with online discard a trim sent to the disk and waited for. Those closes run
// on threads of their own while the next files are checked and deleted; only
// descriptors of files already deleted, with their leases given back, go
// there, a few at a time. Going away waits for them all.
// On Windows the close is the deletion, so each file is closed in turn.
class VerifiedDeleter {
 public:
  VerifiedDeleter();
  ~VerifiedDeleter();
  VerifiedDeleter(const VerifiedDeleter&) = delete;
  VerifiedDeleter& operator=(const VerifiedDeleter&) = delete;

  VerifiedDeletion delete_file(const OpenFolder& folder, const std::filesystem::path& name,
                               const LocalStamp& verified);

 private:
  struct Closing;
  std::unique_ptr<Closing> closing_;
};

// Finds the entries of an earlier walk again by their path text, for the
// clean-up: from the local folder down, one folder at a time, never through a
// link. Only the last folder found stays open (the clean-up's order asks for the
// same one again and again), so a tree of any number of folders holds few.
class LocalEntryFinder {
 public:
  // `folder` is the local folder as the walk opened it, `folder_text` the walk's
  // text for it, which every entry's path text starts with.
  LocalEntryFinder(OpenFolderPtr folder, LocalPathText folder_text);

  struct Place {
    OpenFolderPtr folder;  // the folder the entry is in
    std::filesystem::path name;
  };
  // Nullopt when a folder on the way is gone. Throws Failure "cannot open the
  // folder it is in: cause" when one cannot be opened or is no longer a folder
  // (a link put in its place among them).
  std::optional<Place> find(const LocalPathText& path);

 private:
  OpenFolderPtr folder_;
  LocalPathText folder_text_;
  OpenFolderPtr last_;
  LocalPathText last_text_;  // below the local folder
};

}  // namespace respaldo
