#include "cleanup/delete_local_files.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <limits>
#include <optional>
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
#include "fs/verified_list.h"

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

  // One binary search per entry among the verified files of its folder.
  const VerifiedListLookup verified(uploaded_files);

  // Every entry is listed before anything changes, then taken deepest first;
  // the sort is stable, so equal depths keep the walk's order. An entry on the
  // verified list is known by its place there, which gives its text again
  // when it is handled; only the rest (folders, files not verified) keep a
  // copy here, which in a run of many small files saves most of the memory
  // the listing would take.
  constexpr std::uint32_t kNotListed = std::numeric_limits<std::uint32_t>::max();
  struct Entry {
    const LocalPathText* other;  // when not listed
    std::uint32_t listed;        // the place on the verified list, or kNotListed
    int depth;
  };
  std::deque<LocalPathText> other_paths;
  std::vector<Entry> entries;
  // Enough for the verified files and their folders, without growing.
  entries.reserve(uploaded_files.size() + uploaded_files.folder_count() + 64);
  std::size_t files_to_delete = 0;
  show_status_line("Deleting the sent files");
  while (auto entry = walk.next()) {
    // A folder the walk could not list shows as not empty below.
    if (entry->failure) continue;
    if (const std::optional<std::size_t> listed = verified.find(entry->path.native())) {
      entries.push_back(Entry{nullptr, static_cast<std::uint32_t>(*listed), entry->depth});
      ++files_to_delete;
    } else {
      entries.push_back(Entry{&other_paths.emplace_back(entry->path.native()), kNotListed, entry->depth});
    }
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
  LocalPathText listed_path;
  for (const auto& entry : entries) {
    throw_if_interrupted();
    const bool listed = entry.listed != kNotListed;
    if (listed && pace.due()) show_deletion_status(files_handled, files_to_delete);
    if (listed) ++files_handled;
    if (listed) listed_path = uploaded_files.path(entry.listed);
    const LocalPathText& path = listed ? listed_path : *entry.other;
    const LocalStamp* const stamp = listed ? &uploaded_files.stamp(entry.listed) : nullptr;
    try {
      const auto place = finder.find(path);
      if (!place) continue;  // a folder on the way is gone, and the entry with it
      if (listed) {
        const VerifiedDeletion deletion = deleter.delete_file(*place->folder, place->name, *stamp);
        if (deletion == VerifiedDeletion::kDeleted) ++deleted_count;
        if (observer != nullptr && deletion == VerifiedDeletion::kDeleted) {
          observer->file_deleted(relative_text(path, folder), stamp->size);
        }
        if (observer != nullptr && deletion == VerifiedDeletion::kChanged) {
          observer->file_kept(relative_text(path, folder));
        }
        if (deletion != VerifiedDeletion::kNotAFile) continue;
      }
      if (!kept_folders.empty() && kept_folders.count(relative_text(path, folder))) continue;
      if (is_folder_itself(*place->folder, place->name)) remove_local_folder(*place->folder, place->name);
    } catch (const HeldBack& held) {
      // Deeper entries come first: its folders are yet to be met.
      const std::string relative = relative_text(path, folder);
      for (const std::string& kept : folders_holding({relative})) kept_folders.insert(kept);
      out.line(held_back_line(printable(utf8(fs::path(path).filename())), held.what()));
      ++held_back_count;
      if (observer != nullptr && listed) {
        observer->deletion_held_back(relative, stamp->size, held.what());
      }
    } catch (const std::exception& failure) {
      ++error_count;
      out.line(delete_failed_line(printable(utf8(fs::path(path).filename())), failure.what()));
      if (observer != nullptr) {
        const auto size = stamp != nullptr ? std::optional<std::uint64_t>(stamp->size) : std::nullopt;
        observer->deletion_failed(relative_text(path, folder), size, failure.what());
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
