// A folder for the program's own small files, kept on this computer between
// runs (the records that let a cut copy go on): its files decide what a run
// does with this account's rights, so the folder must be this account's, or
// the system's, and no other account may add, replace or remove anything in
// it. It is judged by its open handle and then used through that handle
// only: no link in it is followed, and no file in it is written in place.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "fs/ownership.h"

namespace respaldo {

// A folder whose ownership (see fs/ownership.h) does not allow it to be
// trusted; the message is "the folder FOLDER " and the problem.
class UntrustedFolder : public Failure {
 public:
  UntrustedFolder(const std::filesystem::path& folder, Ownership ownership);
  const Ownership& ownership() const { return ownership_; }

 private:
  Ownership ownership_;
};

class PrivateFolder {
 public:
  // Opens the folder at `path`, a link to a folder included (where it lives
  // is the user's choice; on POSIX a link another account owns is not
  // trusted, as it could point elsewhere between two runs), and judges it by
  // the open handle; on Windows the handle lets nobody rename or remove the
  // folder while it is held. Returns null when nothing
  // is at `path`. Throws UntrustedFolder, or Failure when it cannot be opened
  // or is no folder.
  static std::unique_ptr<PrivateFolder> open_existing(const std::filesystem::path& path);

  // open_existing, and where nothing is at `path`, makes it first (the folders
  // above it too) for its owner alone: POSIX mode 0700, on Windows an access
  // list of the account, the Administrators and SYSTEM, nothing inherited.
  static std::unique_ptr<PrivateFolder> open_or_make(const std::filesystem::path& path);

  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The names of what the folder holds. Throws Failure.
  std::vector<std::string> names() const;

  // The content of the regular file `name` of at most `max_size` bytes;
  // nothing when there is none, when a link, a folder or anything else has
  // the name, or when it is larger or cannot be read.
  std::optional<std::string> read(const std::string& name, std::uint64_t max_size) const;

  // Puts a file `name` holding `content` in place of whatever has the name (a
  // link itself, never what it points to): written to a new file of a unique
  // name, made exclusively, never through a link, for its owner alone (POSIX
  // mode 0600), then renamed over `name`. A cut leaves the old file or the
  // new one, never a mixture. Throws Failure.
  void replace(const std::string& name, const std::string& content);

  // Removes what has the name `name` (a link itself); nothing when nothing.
  void remove(const std::string& name) noexcept;

 private:
#ifdef _WIN32
  PrivateFolder(void* handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
  void* handle_;
#else
  PrivateFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
#endif
  std::filesystem::path path_;
};

}  // namespace respaldo
