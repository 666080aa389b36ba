#include "fs/local_files.h"

#include "base/failure.h"

namespace fs = std::filesystem;

namespace respaldo {
namespace {

// What the walk says of a folder it could not get the names of: the user wants
// to know that files were left out, whatever the step that failed.
constexpr const char* kCannotList = "cannot list the folder";

}  // namespace

fs::path local_folder_path(const std::string& text) {
  fs::path folder = path_from_utf8(text);
  folder.make_preferred();
  auto native = folder.native();
  // Drop trailing separators, but keep a root such as "/" or "C:\".
  while (native.size() > 1 && fs::path(native).has_relative_path() &&
         (native.back() == fs::path::preferred_separator || native.back() == '/')) {
    native.pop_back();
  }
  return fs::path(native);
}

std::string utf8(const fs::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

fs::path path_from_utf8(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

struct LocalWalk::Level {
  LocalEntry entry;  // the folder's own, for a report of its listing breaking off
  OpenFolderPtr folder;
  FolderListing listing;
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
  try {
    OpenFolderPtr opened = folder.parent ? open_subfolder(folder.parent, folder.name, kCannotList)
                           : given_      ? given_
                                         : open_local_folder(folder.path, kCannotList);
    if (!opened) return std::nullopt;
    FolderListing listing(*opened);
    if (!folder.parent) folder_ = opened;
    stack_.push_back(Level{std::move(folder), std::move(opened), std::move(listing)});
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
      item = level.listing.next();
    } catch (const Failure& failure) {
      // The listing broke off: keep what it gave, and say so.
      LocalEntry report = std::move(level.entry);
      report.failure = failure.what();
      stack_.pop_back();
      return report;
    }
    if (!item) {
      stack_.pop_back();
      continue;
    }
    LocalEntry entry;
    entry.path = level.entry.path / item->name;
    entry.relative = level.entry.relative / item->name;
    entry.name = std::move(item->name);
    entry.parent = level.folder;
    entry.type = item->type;
    entry.depth = level.entry.depth + 1;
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

bool may_be_read_as_file(const LocalEntry& entry) {
  switch (entry.type) {
    case LocalEntryType::kFile: return true;
    case LocalEntryType::kLink:
    case LocalEntryType::kUnknown:
      // Only a link to a regular file counts as that file.
      return regular_file_stamp(*entry.parent, entry.name).has_value();
    default: return false;
  }
}

bool LocalFileReader::still_has_its_name() const {
  const auto by_name = regular_file_stamp(*folder_, name_);
  return by_name && by_name->device == opened_.device && by_name->file_id == opened_.file_id;
}

LocalEntryFinder::LocalEntryFinder(OpenFolderPtr folder, LocalPathText folder_text)
    : folder_(std::move(folder)), folder_text_(std::move(folder_text)) {}

std::optional<LocalEntryFinder::Place> LocalEntryFinder::find(const LocalPathText& path) {
  constexpr auto separator = fs::path::preferred_separator;
  if (!folder_ || path.compare(0, folder_text_.size(), folder_text_) != 0) {
    throw Failure("cannot open the folder it is in: not below the local folder");
  }
  // The text below the local folder: the folders on the way, then the name.
  // Names never hold the separator, so the text splits back into the names the
  // walk met.
  std::size_t start = folder_text_.size();
  if (start < path.size() && path[start] == separator) ++start;
  const std::size_t last_separator = path.rfind(separator);
  const bool nested = last_separator != LocalPathText::npos && last_separator >= start;
  const std::size_t name_start = nested ? last_separator + 1 : start;
  const LocalPathText below = nested ? path.substr(start, last_separator - start) : LocalPathText();
  Place place{nullptr, fs::path(path.substr(name_start))};

  if (last_ && below == last_text_) {
    place.folder = last_;
    return place;
  }
  last_.reset();
  OpenFolderPtr folder = folder_;
  std::size_t at = 0;
  while (at < below.size()) {
    std::size_t end = below.find(separator, at);
    if (end == LocalPathText::npos) end = below.size();
    folder = open_subfolder(folder, fs::path(below.substr(at, end - at)), "cannot open the folder it is in");
    if (!folder) return std::nullopt;
    at = end + 1;
  }
  last_ = folder;
  last_text_ = below;
  place.folder = std::move(folder);
  return place;
}

}  // namespace respaldo
