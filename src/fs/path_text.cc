/*
 * Turns UTF-8 text into paths and back, and brings a folder's text into one notation.
 */
#include "fs/path_text.h"

namespace fs = std::filesystem;

namespace respaldo {

// On POSIX "/data//" becomes "/data", while "/" has no relative part and stays whole.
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
  // u8string gives char8_t text, which std::string does not take directly, hence the copy by
  // iterators.
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

fs::path path_from_utf8(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

}  // namespace respaldo
