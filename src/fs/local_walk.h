// The local folder as the upload and the clean-up see it: one walk that both
// use, so that a file is met under the same path text by each, and the stamp
// that tells a file it finds apart from what it was. Everything below the
// local folder is reached through folders held open, one name at a time, never
// through a link on the way: a folder that someone swaps for a link while a run
// goes on cannot lead either of them outside the local folder, and no path is
// too long, since no whole path below the local folder is ever handed to the
// system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/path_text.h"

namespace respaldo {

// A folder held open, through which what it holds is listed, opened, examined
// and deleted. Closed when its last owner lets it go.
//
// What it holds is the platform's own, and only this layer's platform files
// see inside it (fs/open_folder_posix.h, fs/open_folder_win.h). On Windows it
// also holds the folder above it, up to the local folder: a folder held open
// there cannot be renamed, replaced or deleted by anyone, so the path text of
// what it holds keeps naming the same place while it is held.
class OpenFolder;
using OpenFolderPtr = std::shared_ptr<const OpenFolder>;

// Opens the local folder itself, following a link there (where the folder
// lives is the user's choice). Null when no folder is there (nothing by that
// name, or not a folder); throws Failure "OPERATION: cause" for anything else.
OpenFolderPtr open_local_folder(const std::filesystem::path& folder, const std::string& operation);

// Opens the folder `name` inside `parent`, never following a link there: a link
// or a file in its place fails. Null when nothing by that name is there any
// more; throws Failure "OPERATION: cause" for anything else.
OpenFolderPtr open_subfolder(const OpenFolderPtr& parent, const std::filesystem::path& name,
                             const std::string& operation);

// What the listing says an entry is. A link is a link, whatever it points to.
enum class LocalEntryType { kFile, kFolder, kLink, kOther, kUnknown };

// The names in an open folder, in the listing's order, without "." and "..".
class FolderListing {
 public:
  struct Item {
    std::filesystem::path name;
    LocalEntryType type;
  };
  // Both throw Failure "cannot list the folder: cause".
  explicit FolderListing(const OpenFolder& folder);
  std::optional<Item> next();

  ~FolderListing();
  FolderListing(FolderListing&&) noexcept;
  FolderListing& operator=(FolderListing&&) noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct LocalEntry {
  std::filesystem::path path;      // the local folder, the separator, the relative path
  std::filesystem::path relative;  // below the local folder: the folders on the way, then the name
  std::filesystem::path name;      // its own name (for the local folder itself, its last component)
  OpenFolderPtr parent;            // the folder it was listed in; null for the local folder itself
  LocalEntryType type = LocalEntryType::kUnknown;
  int depth = 0;                   // components of `relative`
  // Set on an entry of its own for a folder that could not be opened or listed,
  // or whose listing broke off: what it did not give is missing from the walk.
  std::optional<std::string> failure;
};

// Visits every entry below a folder once, at any depth, hidden ones included,
// never the folder itself. A folder is opened and listed only when the walk
// reaches it (at the call after its own entry), and the entries of one folder
// keep the order of the listing. Links to folders are yielded but not entered.
// A missing local folder (or a file in its place) gives nothing. A folder that
// cannot be opened or listed, the local folder included, gives an entry with its
// failure; one whose listing breaks off gives what it listed so far and then
// such an entry; one that is gone by the time the walk enters it gives nothing.
class LocalWalk {
 public:
  // Opens the folder `folder` names when the walk reaches it.
  explicit LocalWalk(const std::filesystem::path& folder);
  // Walks the folder the caller holds open, never the path again: entries are
  // named from `folder_text`, whatever that names by now. A null folder (none
  // was there when it was opened) gives nothing, even if one is there now.
  LocalWalk(OpenFolderPtr folder, const std::filesystem::path& folder_text);
  ~LocalWalk();
  std::optional<LocalEntry> next();

  // The local folder as the walk opened it (or was given it), once next() was
  // called; null when there was none or it could not be opened.
  const OpenFolderPtr& folder() const { return folder_; }

 private:
  struct Level;
  std::optional<LocalEntry> enter(LocalEntry folder);

  std::optional<LocalEntry> to_enter_;
  std::vector<Level> stack_;
  OpenFolderPtr folder_;
  OpenFolderPtr given_;  // the folder the caller opened, entered in place of the path
};

// The local folder as a run holds it from its start: the text its entries are
// named by (local_folder_path of the settings' text) and the folder itself,
// opened once when the run locked it; null when no folder was there then. The
// upload and the clean-up start from this very folder, so a folder that takes
// its path meanwhile (a link, or one made after the start) is not worked on.
struct LocalFolder {
  std::filesystem::path path;
  OpenFolderPtr opened;
};

// What tells a file apart from what it was: its size and modification time,
// and which file it is (device and inode; on Windows the volume's serial number
// and the file's index), so that another file put in its place under the same
// name, size and time is still another file.
struct LocalStamp {
  std::uint64_t size = 0;
  std::filesystem::file_time_type modified{};
  std::uint64_t device = 0;
  std::uint64_t file_id = 0;
  bool operator==(const LocalStamp&) const = default;
};

// The stamp of the regular file that `name` in `folder` is, following a link
// there; nullopt when it is not a regular file or cannot be examined.
std::optional<LocalStamp> regular_file_stamp(const OpenFolder& folder, const std::filesystem::path& name);

// The stamp of the regular file a path names, following links. Throws Failure
// with the cause when it cannot be examined or is not a regular file.
LocalStamp local_stamp(const std::filesystem::path& path);

}  // namespace respaldo
