#include "fs/local_files.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "base/failure.h"

namespace fs = std::filesystem;

namespace respaldo {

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
