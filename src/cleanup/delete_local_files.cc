#include "cleanup/delete_local_files.h"

#include <algorithm>
#include <exception>
#include <unordered_map>
#include <vector>

#include "base/interrupt.h"
#include "fs/local_files.h"

namespace fs = std::filesystem;

namespace respaldo {
namespace {

// A listed file is deleted only while it is still the file that was verified: a
// writer that replaced or rewrote it since has put data there that the server
// does not hold.
bool unchanged_since_verified(const fs::path& path, const LocalStamp& verified) {
  try {
    return local_stamp(path) == verified;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void delete_local_files(const std::string& local_dir, const VerifiedList& uploaded_files, Console& out) {
  int deleted_count = 0;
  int error_count = 0;

  // One lookup per entry; the keys point into the caller's list.
  std::unordered_map<std::basic_string_view<fs::path::value_type>, const LocalStamp*> deletable;
  deletable.reserve(uploaded_files.size());
  for (const auto& file : uploaded_files) deletable.emplace(file.local_path, &file.stamp);

  // Every entry is listed before anything changes, then taken deepest first;
  // the sort is stable, so equal depths keep the walk's order.
  struct Entry {
    LocalPathText path;
    int depth;
  };
  const fs::path folder = local_folder_path(local_dir);
  std::vector<Entry> entries;
  LocalWalk walk(folder);
  while (auto entry = walk.next()) entries.push_back(Entry{entry->path.native(), entry->depth});
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.depth > b.depth; });

  for (const auto& entry : entries) {
    throw_if_interrupted();
    const fs::path path(entry.path);
    try {
      if (is_regular_file_now(path)) {
        const auto listed = deletable.find(entry.path);
        if (listed != deletable.end() && unchanged_since_verified(path, *listed->second)) {
          delete_local_file(path);
          ++deleted_count;
        }
      } else if (is_directory_now(path) && entry.path != folder.native()) {
        remove_local_directory(path);
      }
    } catch (const std::exception& failure) {
      out.line("\u2717 Error borrando " + utf8(path.filename()) + ": " + failure.what());
      ++error_count;
    }
  }

  out.line("");
  out.line("\u2713 Archivos eliminados: " + std::to_string(deleted_count));
  if (error_count > 0) out.line("\u2717 Errores: " + std::to_string(error_count));
}

}  // namespace respaldo
