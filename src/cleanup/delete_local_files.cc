#include "cleanup/delete_local_files.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <set>
#include <vector>

#include "base/console_lines.h"
#include "base/failure.h"
#include "base/interrupt.h"
#include "base/printable.h"
#include "base/status_line.h"
#include "fs/local_walk.h"
#include "fs/path_text.h"
#include "fs/verified_deletion.h"

namespace fs = std::filesystem;

namespace respaldo {

namespace {

// The entry's place below the local folder with "/" between the names, on
// every platform.
std::string relative_text(const LocalPathText& path, const fs::path& folder) {
  std::string text;
  for (const auto& component : fs::path(path).lexically_relative(folder)) {
    if (!text.empty()) text += '/';
    text += utf8(component);
  }
  return text;
}

// The folders below the local folder that hold one of `files` (paths with
// "/" between the names), at any depth, by the same kind of path.
std::set<std::string> folders_holding(const std::vector<std::string>& files) {
  std::set<std::string> folders;
  for (const std::string& file : files) {
    for (std::size_t end = file.find('/'); end != std::string::npos; end = file.find('/', end + 1)) {
      folders.insert(file.substr(0, end));
    }
  }
  return folders;
}

// On a narrow terminal the words give way, and the counts stay whole.
void show_deletion_status(std::size_t handled, std::size_t total) {
  const std::string counts = count_text(handled) + " of " + count_text(total);
  show_status_line({{"Deleting the sent files: " + counts, ""}, {"Deleting " + counts, ""}, {"Deleting", ""}});
}

CleanUpCounts clean_up(LocalWalk& walk, const fs::path& folder, const VerifiedList& uploaded_files, Console& out,
                       const CleanUpHooks& hooks, CleanUpObserver* observer,
                       const std::vector<std::string>& held_back) {
  std::size_t deleted_count = 0;
  std::size_t error_count = 0;
  std::size_t held_back_count = 0;
  // Folders that hold a file left for a later run: not removed, and no line.
  std::set<std::string> kept_folders = folders_holding(held_back);

  // The verified paths, sorted, for one binary search per entry. Pointers into
  // the caller's list rather than a hash table of copies: a run of 100,000
  // files keeps this to under a megabyte.
  std::vector<const VerifiedFile*> deletable;
  deletable.reserve(uploaded_files.size());
  for (const auto& file : uploaded_files) deletable.push_back(&file);
  const auto by_path = [](const VerifiedFile* a, const VerifiedFile* b) { return a->local_path < b->local_path; };
  std::sort(deletable.begin(), deletable.end(), by_path);
  const auto find_verified = [&deletable](const LocalPathText& path) -> const VerifiedFile* {
    const auto found = std::lower_bound(deletable.begin(), deletable.end(), path,
                                        [](const VerifiedFile* file, const LocalPathText& p) { return file->local_path < p; });
    return found != deletable.end() && (*found)->local_path == path ? *found : nullptr;
  };

  // Every entry is listed before anything changes, then taken deepest first;
  // the sort is stable, so equal depths keep the walk's order. An entry whose
  // text is on the verified list points at the list's own copy of it; only the
  // rest (folders, files not verified) keep a copy here, which in a run of many
  // small files saves most of the memory the listing would take.
  struct Entry {
    const LocalPathText* path;
    const VerifiedFile* listed;
    int depth;
  };
  std::deque<LocalPathText> other_paths;
  std::vector<Entry> entries;
  std::size_t files_to_delete = 0;
  show_status_line("Deleting the sent files");
  while (auto entry = walk.next()) {
    // A folder the walk could not list shows as not empty below.
    if (entry->failure) continue;
    const VerifiedFile* listed = find_verified(entry->path.native());
    const LocalPathText* path = listed != nullptr ? &listed->local_path : &other_paths.emplace_back(entry->path.native());
    entries.push_back(Entry{path, listed, entry->depth});
    if (listed != nullptr) ++files_to_delete;
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.depth > b.depth; });
  if (hooks.after_listing) hooks.after_listing();

  // Each entry is found again from the local folder the walk opened, one folder
  // at a time and never through a link, and is examined and deleted through the
  // folder it is in: a folder swapped for a link since the listing fails its
  // entries instead of leading outside. A file is deleted only while the entry
  // still names the file that was verified, unchanged, and no other program
  // has it open for writing.
  LocalEntryFinder finder(walk.folder(), folder.native());
  VerifiedDeleter deleter;
  StatusLinePace pace;
  std::size_t files_handled = 0;
  for (const auto& entry : entries) {
    throw_if_interrupted();
    if (entry.listed != nullptr && pace.due()) show_deletion_status(files_handled, files_to_delete);
    if (entry.listed != nullptr) ++files_handled;
    try {
      const auto place = finder.find(*entry.path);
      if (!place) continue;  // a folder on the way is gone, and the entry with it
      if (entry.listed != nullptr) {
        const VerifiedDeletion deletion = deleter.delete_file(*place->folder, place->name, entry.listed->stamp);
        if (deletion == VerifiedDeletion::kDeleted) ++deleted_count;
        if (observer != nullptr && deletion == VerifiedDeletion::kDeleted) {
          observer->file_deleted(relative_text(*entry.path, folder), entry.listed->stamp.size);
        }
        if (observer != nullptr && deletion == VerifiedDeletion::kChanged) {
          observer->file_kept(relative_text(*entry.path, folder));
        }
        if (deletion != VerifiedDeletion::kNotAFile) continue;
      }
      if (!kept_folders.empty() && kept_folders.count(relative_text(*entry.path, folder))) continue;
      if (is_folder_itself(*place->folder, place->name)) remove_local_folder(*place->folder, place->name);
    } catch (const HeldBack& held) {
      // Deeper entries come first: its folders are yet to be met.
      const std::string relative = relative_text(*entry.path, folder);
      for (const std::string& kept : folders_holding({relative})) kept_folders.insert(kept);
      out.line(held_back_line(printable(utf8(fs::path(*entry.path).filename())), held.what()));
      ++held_back_count;
      if (observer != nullptr && entry.listed != nullptr) {
        observer->deletion_held_back(relative, entry.listed->stamp.size, held.what());
      }
    } catch (const std::exception& failure) {
      ++error_count;
      out.line(delete_failed_line(printable(utf8(fs::path(*entry.path).filename())), failure.what()));
      if (observer != nullptr) {
        const auto size = entry.listed != nullptr ? std::optional<std::uint64_t>(entry.listed->stamp.size) : std::nullopt;
        observer->deletion_failed(relative_text(*entry.path, folder), size, failure.what());
      }
    }
  }

  out.line("");
  out.line(deleted_total_line(deleted_count));
  if (error_count > 0) out.line(cleanup_errors_line(error_count));
  return CleanUpCounts{deleted_count, error_count, held_back_count};
}

}  // namespace

CleanUpCounts delete_local_files(const LocalFolder& local, const VerifiedList& uploaded_files, Console& out,
                                 const CleanUpHooks& hooks, CleanUpObserver* observer,
                                 const std::vector<std::string>& held_back) {
  LocalWalk walk(local.opened, local.path);
  return clean_up(walk, local.path, uploaded_files, out, hooks, observer, held_back);
}

CleanUpCounts delete_local_files(const std::string& local_dir, const VerifiedList& uploaded_files, Console& out,
                                 const CleanUpHooks& hooks) {
  const fs::path folder = local_folder_path(local_dir);
  LocalWalk walk(folder);
  return clean_up(walk, folder, uploaded_files, out, hooks, nullptr, {});
}

}  // namespace respaldo
