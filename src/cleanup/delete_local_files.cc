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

  std::unordered_map<fs::path::string_type, LocalStamp> deletable;
  for (const auto& file : uploaded_files) deletable.emplace(file.local_path.native(), file.stamp);

  const fs::path folder = local_folder_path(local_dir);
  std::vector<LocalEntry> entries;
  LocalWalk walk(folder);
  while (auto entry = walk.next()) entries.push_back(std::move(*entry));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const LocalEntry& a, const LocalEntry& b) { return a.depth > b.depth; });

  for (const auto& entry : entries) {
    throw_if_interrupted();
    try {
      if (is_regular_file_now(entry.path)) {
        const auto listed = deletable.find(entry.path.native());
        if (listed != deletable.end() && unchanged_since_verified(entry.path, listed->second)) {
          delete_local_file(entry.path);
          ++deleted_count;
        }
      } else if (is_directory_now(entry.path) && entry.path.native() != folder.native()) {
        remove_local_directory(entry.path);
      }
    } catch (const std::exception& failure) {
      out.line("\u2717 Error borrando " + utf8(entry.path.filename()) + ": " + failure.what());
      ++error_count;
    }
  }

  out.line("");
  out.line("\u2713 Archivos eliminados: " + std::to_string(deleted_count));
  if (error_count > 0) out.line("\u2717 Errores: " + std::to_string(error_count));
}

}  // namespace respaldo
