// The local file system as the upload and the clean-up see it: one walk that both
// use, so that a file is met under the same path text by each, and the operations
// on what it finds. Everything below the local folder is reached through folders
// held open, one name at a time, never through a link on the way: a folder that
// someone swaps for a link while a run goes on cannot lead either of them outside
// the local folder, and no path is too long, since no whole path below the local
// folder is ever handed to the system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace respaldo {

// A local path as text, in the platform's own encoding: what the verified list
// holds and the clean-up compares, character for character. Kept as plain text
// rather than std::filesystem::path, which also stores every component apart.
using LocalPathText = std::filesystem::path::string_type;

// The local folder text in the platform's notation: its separators made the
// platform's own (backslashes on Windows) and no trailing separator. Every path
// the walk yields starts with this text.
std::filesystem::path local_folder_path(const std::string& text);

// UTF-8 text of a path, for the console and for remote paths.
std::string utf8(const std::filesystem::path& path);

// The path that UTF-8 text (from the settings or the environment) names. On
// Windows a plain std::string would be read in the ANSI code page instead.
std::filesystem::path path_from_utf8(std::string_view text);

// A folder held open, through which what it holds is listed, opened, examined
// and deleted. Closed when its last owner lets it go.
//
// On Windows it also holds the folder above it, up to the local folder: a
// folder held open there cannot be renamed, replaced or deleted by anyone, so
// the path text of what it holds keeps naming the same place while it is held.
class OpenFolder {
 public:
#ifdef _WIN32
  // Takes over `handle` (a HANDLE). `path` is the folder's path in \\?\ form.
  OpenFolder(void* handle, std::wstring path, std::shared_ptr<const OpenFolder> parent);
  void* handle() const { return handle_; }
  const std::wstring& path() const { return path_; }
#else
  explicit OpenFolder(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
#endif
  ~OpenFolder();
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;

 private:
#ifdef _WIN32
  void* handle_;
  std::wstring path_;
  std::shared_ptr<const OpenFolder> parent_;
#else
  int fd_;
#endif
};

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

// Whether `name` in `folder` is a folder itself, not a link to one.
bool is_folder_itself(const OpenFolder& folder, const std::filesystem::path& name);

// Deletes the file `name` in `folder` (a link itself, never what it points to)
// / removes the empty folder `name` in `folder`; throw Failure with the cause.
void delete_local_file(const OpenFolder& folder, const std::filesystem::path& name);
void remove_local_folder(const OpenFolder& folder, const std::filesystem::path& name);

// Why a file that another program holds open for writing is neither sent nor
// deleted: whatever that program writes next belongs in the copy. Thrown as
// HeldBack: the file goes in a later run.
inline constexpr const char* kOpenForWriting =
    "another program has the file open for writing; left for a later run";

enum class VerifiedDeletion {
  kDeleted,
  kChanged,    // a file is there, but not as it was verified: it stays
  kNotAFile,   // nothing there that reads as a regular file (gone, a folder, ...)
};

// Deletes the file `name` in `folder` only while it is still the file that was
// verified with `verified` (which file, size and modification time) and no
// other program has it open for writing. A link to such a file is deleted
// itself; the file behind it stays. Throws HeldBack kOpenForWriting when a
// writer holds the file, and Failure "cannot delete the file: cause".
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

// A local file open for reading; closed when the object goes.
class LocalFileReader {
 public:
  // Reads a stamp from the open file. Throws Failure with the cause.
  LocalStamp stamp() const;
  // Whether the entry's name in its folder still names this very file.
  bool still_has_its_name() const;
  // Fills up to `size` bytes; returns how many, 0 at the end. Throws Failure.
  size_t read(char* buffer, size_t size);
  // Goes back to the first byte, for a file sent once more. Throws Failure.
  void rewind();
  // The next read() starts at byte `offset`: where a copy cut earlier goes on.
  // Throws Failure.
  void seek(std::uint64_t offset);
  // Fills up to `size` bytes from byte `offset`, for comparing with what the
  // server holds; not told to the read observer, and where the next read()
  // starts is unspecified afterwards (seek() sets it). Returns how many, fewer
  // only at the end. Throws Failure.
  size_t read_at(std::uint64_t offset, char* buffer, size_t size);
  // read_at() of bytes to send, told to the read observer as read() is: a
  // file sent in ranges, each from its own place. Throws Failure.
  size_t read_to_send_at(std::uint64_t offset, char* buffer, size_t size);
  // Told how many bytes each read gave, for a progress display.
  void on_each_read(std::function<void(std::size_t)> observer) { read_observer_ = std::move(observer); }
  // Why it could not be told, when the file was opened, whether another
  // program has it open for writing (Linux: no lease could be taken on it,
  // see open_local_file); empty when it could be, as on Windows it always
  // can. A writer of such a file shows only in its stamps.
  const std::string& writers_unseen() const { return writers_unseen_; }

  ~LocalFileReader();
  LocalFileReader(LocalFileReader&& other) noexcept;
  LocalFileReader& operator=(LocalFileReader&&) = delete;
  LocalFileReader(const LocalFileReader&) = delete;
  LocalFileReader& operator=(const LocalFileReader&) = delete;

 private:
  friend std::optional<LocalFileReader> open_local_file(const LocalEntry& entry);
  LocalFileReader(OpenFolderPtr folder, std::filesystem::path name);

  OpenFolderPtr folder_;
  std::filesystem::path name_;
  LocalStamp opened_;  // when it was opened: which file it is
  std::function<void(std::size_t)> read_observer_;
  std::string writers_unseen_;
#ifdef _WIN32
  void* handle_ = nullptr;  // a HANDLE
#else
  int fd_ = -1;
#endif
};

// Opens an entry of the walk for reading through the folder it was listed in:
// a regular file, or what a link there points to when that is a regular file.
// Nullopt for anything else (folders, links to folders, broken links, pipes)
// and for a file that is gone since it was listed. Throws Failure "cannot open
// the file for reading: cause" when it is there but cannot be opened, and
// HeldBack kOpenForWriting when another program has it open for writing (a
// dump still being written): what the copy would lack comes later. Linux
// tells that by a read lease, taken and given back at once; where none can be
// taken (a file of another owner without CAP_LEASE, a file system without
// leases) the file is opened as any other, and the reader's writers_unseen()
// says why nothing could be told. Windows tells it by a second open that
// shares no writing, which a writer's handle refuses, and needs no privilege
// for it. Neither keeps a writer out while the file is sent: what it changes
// shows in the stamps compared after the transfer.
std::optional<LocalFileReader> open_local_file(const LocalEntry& entry);

// Whether open_local_file may read the entry as a file: a regular file, or a
// link (or an entry the listing gave no type for) that leads to one.
bool may_be_read_as_file(const LocalEntry& entry);

}  // namespace respaldo
