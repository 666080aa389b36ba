// Reading a whole small file, such as the settings, that may have been named by
// mistake: a FIFO must not hold the program for ever, a device or a huge file
// must not fill its memory, a folder must be called what it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/failure.h"
#include "fs/ownership.h"

namespace respaldo {

// The path names something, but not a regular file of the allowed size.
class UnsuitableFile : public Failure {
 public:
  enum class Reason { kNotARegularFile, kTooLarge };
  explicit UnsuitableFile(Reason reason)
      : Failure(reason == Reason::kTooLarge ? "the file is too large" : "not a regular file"), reason_(reason) {}
  Reason reason() const { return reason_; }

 private:
  Reason reason_;
};

// Who besides a file's owner may read it, as its open handle shows.
struct OtherReaders {
  // Empty when nobody: on POSIX the file's mode gives no permission to its
  // group or to others; on Windows no entry of its access list lets Everyone,
  // Users, Authenticated Users or Guests read it (the administrators and the
  // system may always). Otherwise who else may, for a message: "its mode 0644
  // gives other accounts access to it", "Everyone and Users may read it".
  std::string who;
  // The command that leaves the file to its owner: "chmod 600 FILE", on
  // Windows an icacls line for the account that runs the program.
  std::string fix;
};

struct SmallFile {
  std::string content;
  OtherReaders others;
  // Whose the file is and whether another account may change it.
  Ownership ownership;
};

// read_small_regular_file, and who else may read or change the file that was
// read (the very file: its open handle is asked, not the path again).
SmallFile read_small_file_and_readers(const std::filesystem::path& path, std::uint64_t max_size);

#ifdef _WIN32
// The Windows rule on an access list (an ACL; null for none) in memory: what
// read_small_file_and_readers reports for a file at `path` with that list.
OtherReaders other_readers_of_access_list(const void* access_list, const std::filesystem::path& path);
#endif

// The whole content of the regular file at `path`, which may hold at most
// `max_size` bytes. Opening it never blocks, whatever it is. Throws
// UnsuitableFile for anything else, and Failure with the cause when it cannot
// be opened or read.
std::string read_small_regular_file(const std::filesystem::path& path, std::uint64_t max_size);

}  // namespace respaldo
