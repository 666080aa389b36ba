#include "fs/small_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs/descriptor_posix.h"

namespace respaldo {

std::string read_small_regular_file(const std::filesystem::path& path, std::uint64_t max_size) {
  // O_NONBLOCK: the open of a FIFO would otherwise wait for a writer. It
  // changes nothing for the reads of a regular file.
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) throw os_failure("cannot open the file", errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throw os_failure("cannot examine the file", errno);
  if (!S_ISREG(status.st_mode)) throw UnsuitableFile(UnsuitableFile::Reason::kNotARegularFile);
  if (static_cast<std::uint64_t>(status.st_size) > max_size) throw UnsuitableFile(UnsuitableFile::Reason::kTooLarge);

  // Bounded again while reading: the file may grow after the fstat.
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw os_failure("cannot read the file", errno);
    }
    if (got == 0) return content;
    content.append(buffer, static_cast<size_t>(got));
    if (content.size() > max_size) throw UnsuitableFile(UnsuitableFile::Reason::kTooLarge);
  }
}

}  // namespace respaldo
