/*
 * Gives tests a throwaway folder owned by one object, plus helpers that write and read whole files
 * and throw on failure. The constructor creates the folder and stores its path. An empty path
 * means nothing is owned: moving from an object leaves it that way, and so does remove(), through
 * which both destruction and move assignment delete the folder.
 */
#include "support/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace respaldo::testing {

namespace fs = std::filesystem;

#ifdef _WIN32
// Windows has no mkdtemp: a random name in the user's temp folder, taken by
// the directory creation that succeeds (which fails for a name already there).
TempDir::TempDir(std::string_view prefix) {
  std::random_device random;
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate =
        base / (std::string(prefix) + "-" + std::to_string(random()) + std::to_string(random() % 1000));
    std::error_code ec;
    // For a folder that already exists this returns false with no error set, so the loop draws
    // another name; a set error throws at once.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
    if (ec) throw std::system_error(ec, "creating " + candidate.string());
  }
  throw std::runtime_error("no free temp folder name under " + base.string());
}
#else
TempDir::TempDir(std::string_view prefix) {
  std::string pattern = "/tmp/";
  pattern.append(prefix);
  pattern += "-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, terminated copy; pattern stays
  // unchanged for the error text.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(),
                            "mkdtemp(" + pattern + ")");
  }
  path_ = fs::path(buffer.data());
}
#endif

TempDir::~TempDir() { remove(); }

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::exchange(other.path_, fs::path())) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  // Without this check, assigning an object to itself would delete its own folder.
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, fs::path());
  }
  return *this;
}

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) {
    // Tests take permissions away (chmod 000 / 555) to provoke errors; when
    // not running as root that also blocks the cleanup, so give the owner
    // full access to every folder and try once more.
    std::error_code walk_ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add,
                    walk_ec);
    // The iterator yields a folder before descending into it, so access granted in the loop is in
    // place when increment opens that folder.
    for (auto it = fs::recursive_directory_iterator(
             path_, fs::directory_options::skip_permission_denied, walk_ec);
         !walk_ec && it != fs::recursive_directory_iterator();
         it.increment(walk_ec)) {
      std::error_code ignored;
      // is_directory and permissions both follow links; without the symlink test, a link's target
      // outside the tree would have its mode changed.
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add,
                        ignored);
      }
    }
    fs::remove_all(path_, ec);
  }
  // Cleared even if the second try failed, so a later call does nothing.
  path_.clear();
}

void write_file(const fs::path& file, std::string_view content) {
  if (file.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) {
      throw std::runtime_error("cannot create folder " +
                               file.parent_path().string() + ": " +
                               ec.message());
    }
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) {
    throw std::runtime_error("cannot open " + file.string() +
                             " for writing: " + std::strerror(errno));
  }
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes buffered bytes, so an error that shows only then, such as a full disk, reaches
  // the check below.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot open " + file.string() +
                             " for reading: " + std::strerror(errno));
  }
  std::string content((std::istreambuf_iterator<char>(in)),
                      std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read " + file.string());
  return content;
}

}  // namespace respaldo::testing
