#include "fs/local_files.h"

#include "base/failure.h"

namespace fs = std::filesystem;

namespace respaldo {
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

LocalWalk::LocalWalk(const fs::path& folder) { enter(folder, fs::path(), 0); }

void LocalWalk::enter(const fs::path& folder, const fs::path& relative, int depth) {
  std::error_code error;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  if (error || it == fs::directory_iterator()) return;
  stack_.push_back(Level{std::move(it), relative, depth});
}

std::optional<LocalEntry> LocalWalk::next() {
  while (!stack_.empty()) {
    Level& level = stack_.back();
    if (level.it == fs::directory_iterator()) {
      stack_.pop_back();
      continue;
    }
    LocalEntry entry;
    entry.path = level.it->path();
    entry.relative = level.relative / entry.path.filename();
    entry.depth = level.depth + 1;
    std::error_code error;
    // Only a real folder is entered: a link to a folder is yielded, not followed.
    // The listing's own type is used where the system gives one, which spares a
    // stat per entry.
    const bool is_link = level.it->is_symlink(error);
    const bool descend = !error && !is_link && level.it->is_directory(error) && !error;
    level.it.increment(error);
    if (error) level.it = fs::directory_iterator();  // the listing broke off: keep what it gave
    if (descend) enter(entry.path, entry.relative, entry.depth);
    return entry;
  }
  return std::nullopt;
}

bool is_regular_file_now(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

bool is_directory_now(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

}  // namespace respaldo
