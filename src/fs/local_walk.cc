#include "fs/local_walk.h"

#include <deque>
#include <utility>

#include "base/failure.h"

namespace fs = std::filesystem;

namespace respaldo {
namespace {

// What the walk says of a folder it could not get the names of: the user wants
// to know that files were left out, whatever the step that failed.
constexpr const char* kCannotList = "cannot list the folder";

}  // namespace

struct LocalWalk::Level {
  // The folder's own entry, kept as text: a path object also keeps each of its
  // components apart, which down a deep tree would grow with the square of
  // the depth. Its entries' paths are made from these texts.
  LocalPathText path;
  LocalPathText relative;
  std::filesystem::path name;
  OpenFolderPtr parent;
  int depth = 0;
  OpenFolderPtr folder;
  // The listing streams while the walk stays in this folder. Before the walk
  // goes down into a subfolder, the rest of it is read into `rest` and the
  // listing closed: a folder on the way down then holds one descriptor (its
  // own, which its entries still need), not two, so a deep tree does not run
  // out of descriptors, and a flat folder of many files is never held whole.
  std::optional<FolderListing> listing;
  std::deque<FolderListing::Item> rest;
  std::optional<std::string> broke_off;  // why the listing ended early

  // What comes next in this folder: nullopt at its end; throws the failure
  // that broke the listing off, after everything listed before it.
  std::optional<FolderListing::Item> next() {
    if (listing) return listing->next();
    if (!rest.empty()) {
      FolderListing::Item item = std::move(rest.front());
      rest.pop_front();
      return item;
    }
    if (broke_off) throw Failure(*std::exchange(broke_off, std::nullopt));
    return std::nullopt;
  }

  void read_the_rest() {
    if (!listing) return;
    try {
      while (auto item = listing->next()) rest.push_back(std::move(*item));
    } catch (const Failure& failure) {
      broke_off = failure.what();
    }
    listing.reset();
  }
};

LocalWalk::LocalWalk(const fs::path& folder) {
  LocalEntry root;
  root.path = folder;
  root.name = folder.filename().empty() ? folder : folder.filename();
  root.type = LocalEntryType::kFolder;
  to_enter_ = std::move(root);
}

LocalWalk::LocalWalk(OpenFolderPtr folder, const fs::path& folder_text) : LocalWalk(folder_text) {
  // A folder that was not there when the caller looked stays absent for it.
  if (!folder) to_enter_.reset();
  given_ = std::move(folder);
}

LocalWalk::~LocalWalk() = default;

std::optional<LocalEntry> LocalWalk::enter(LocalEntry folder) {
  if (!stack_.empty()) stack_.back().read_the_rest();
  try {
    OpenFolderPtr opened = folder.parent ? open_subfolder(folder.parent, folder.name, kCannotList)
                           : given_      ? given_
                                         : open_local_folder(folder.path, kCannotList);
    if (!opened) return std::nullopt;
    FolderListing listing(*opened);
    if (!folder.parent) folder_ = opened;
    stack_.push_back(Level{folder.path.native(), folder.relative.native(), std::move(folder.name),
                           std::move(folder.parent), folder.depth, std::move(opened), std::move(listing), {}, {}});
    return std::nullopt;
  } catch (const Failure& failure) {
    folder.failure = failure.what();
    return folder;
  }
}

std::optional<LocalEntry> LocalWalk::next() {
  // The folder yielded last is entered only now: what the caller did with the
  // entries before it came first, and a folder is listed when it is reached.
  if (to_enter_) {
    LocalEntry folder = std::move(*to_enter_);
    to_enter_.reset();
    if (auto failed = enter(std::move(folder))) return failed;
  }
  while (!stack_.empty()) {
    Level& level = stack_.back();
    std::optional<FolderListing::Item> item;
    try {
      item = level.next();
    } catch (const Failure& failure) {
      // The listing broke off: keep what it gave, and say so.
      LocalEntry report;
      report.path = fs::path(std::move(level.path));
      report.relative = fs::path(std::move(level.relative));
      report.name = std::move(level.name);
      report.parent = std::move(level.parent);
      report.type = LocalEntryType::kFolder;
      report.depth = level.depth;
      report.failure = failure.what();
      stack_.pop_back();
      return report;
    }
    if (!item) {
      stack_.pop_back();
      continue;
    }
    LocalEntry entry;
    entry.path = fs::path(level.path) / item->name;
    entry.relative = level.relative.empty() ? item->name : fs::path(level.relative) / item->name;
    entry.name = std::move(item->name);
    entry.parent = level.folder;
    entry.type = item->type;
    entry.depth = level.depth + 1;
    if (entry.type == LocalEntryType::kFolder) to_enter_ = entry;
    return entry;
  }
  return std::nullopt;
}

LocalStamp local_stamp(const fs::path& path) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const OpenFolderPtr folder = open_local_folder(parent, "cannot read the file's size");
  if (!folder) throw Failure("cannot read the file's size: its folder is missing");
  const auto stamp = regular_file_stamp(*folder, path.filename());
  if (!stamp) throw Failure("cannot read the file's size: not a regular file, or missing");
  return *stamp;
}

}  // namespace respaldo
