#include "fs/local_files.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/failure.h"

namespace fs = std::filesystem;

namespace respaldo {

// One stat for both: the upload reads the stamp twice per file and the clean-up
// once more, so a second call would show in a run of many small files.
LocalStamp local_stamp(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) throw os_failure("cannot read the file's size", errno);
  if (S_ISDIR(status.st_mode)) throw os_failure("cannot read the file's size", EISDIR);
  if (!S_ISREG(status.st_mode)) throw os_failure("cannot read the file's size", ENOTSUP);
  LocalStamp stamp;
  stamp.size = static_cast<std::uint64_t>(status.st_size);
  const std::chrono::sys_time<std::chrono::nanoseconds> modified{std::chrono::seconds(status.st_mtim.tv_sec) +
                                                                 std::chrono::nanoseconds(status.st_mtim.tv_nsec)};
  stamp.modified = std::chrono::time_point_cast<fs::file_time_type::duration>(std::chrono::file_clock::from_sys(modified));
  return stamp;
}

void delete_local_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) throw os_failure("cannot delete the file", errno);
}

void remove_local_directory(const fs::path& path) {
  if (::rmdir(path.c_str()) != 0) throw os_failure("cannot remove the folder", errno);
}

LocalFileReader::LocalFileReader(const fs::path& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw os_failure("cannot open the file for reading", errno);
}

LocalFileReader::~LocalFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

size_t LocalFileReader::read(char* buffer, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::read(fd_, buffer + filled, size - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw os_failure("cannot read the file", errno);
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  return filled;
}

}  // namespace respaldo
