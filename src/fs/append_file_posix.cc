#include "fs/append_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "base/failure.h"
#include "fs/local_files.h"

namespace respaldo {

AppendFile::AppendFile(const std::filesystem::path& path) : path_(utf8(path)) {
  // O_APPEND: every write lands at the end, even with two runs or a person's
  // editor writing too. 0644 and the umask: a log holds no secret.
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd_ < 0) throw os_failure("cannot open " + path_, errno);
}

AppendFile::~AppendFile() { ::close(fd_); }

void AppendFile::write(std::string_view text) {
  ssize_t written;
  do {
    written = ::write(fd_, text.data(), text.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) throw os_failure("cannot write to " + path_, errno);
  // A second write for the rest could interleave with another writer's line.
  if (static_cast<std::size_t>(written) != text.size()) {
    throw Failure("cannot write to " + path_ + ": only part of a line was written");
  }
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw os_failure("cannot rename " + utf8(from) + " to " + utf8(to), errno);
  }
}

}  // namespace respaldo
