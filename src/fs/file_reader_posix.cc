#include "fs/file_reader.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "base/failure.h"
#include "fs/descriptor_posix.h"
#include "fs/open_folder_posix.h"
#include "fs/open_for_writing_posix.h"

namespace fs = std::filesystem;

namespace respaldo {

// The descriptor the file was opened with.
struct LocalFileReader::OpenFile {
  explicit OpenFile(int descriptor) : fd(descriptor) {}
  Descriptor fd;
};

LocalFileReader::LocalFileReader(OpenFolderPtr folder, fs::path name)
    : folder_(std::move(folder)), name_(std::move(name)) {}

LocalFileReader::LocalFileReader(LocalFileReader&&) noexcept = default;
LocalFileReader::~LocalFileReader() = default;

std::optional<LocalFileReader> open_local_file(const LocalEntry& entry) {
  if (!entry.parent) return std::nullopt;
  if (!may_be_read_as_file(entry)) return std::nullopt;
  LocalFileReader reader(entry.parent, entry.name);
  // O_NONBLOCK: a pipe put in the file's place must not keep the run waiting
  // for a writer. It changes nothing for a regular file.
  const int fd = ::openat(entry.parent->fd(), entry.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw os_failure("cannot open the file for reading", errno);
  }
  reader.file_ = std::make_unique<LocalFileReader::OpenFile>(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw os_failure("cannot open the file for reading", errno);
  if (!S_ISREG(status.st_mode)) return std::nullopt;
  reader.opened_ = stamp_of(status);
  // Given back at once: held while the file is sent, it would keep a writer
  // that comes meanwhile waiting on us. What changes during the transfer shows
  // in the stamps compared after it.
  const ReadLease lease(fd);
  if (lease.state() == ReadLease::State::kWriterHasItOpen) throw HeldBack(kOpenForWriting);
  if (lease.state() == ReadLease::State::kCannotTell) reader.writers_unseen_ = lease.why_not_told();
  return reader;
}

LocalStamp LocalFileReader::stamp() const {
  struct stat status {};
  if (::fstat(file_->fd.get(), &status) != 0) throw os_failure("cannot read the file's size", errno);
  return stamp_of(status);
}

void LocalFileReader::rewind() {
  if (::lseek(file_->fd.get(), 0, SEEK_SET) != 0) {
    throw os_failure("cannot read the file from its start again", errno);
  }
}

void LocalFileReader::seek(std::uint64_t offset) {
  if (::lseek(file_->fd.get(), static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) {
    throw os_failure("cannot read the file from byte " + std::to_string(offset), errno);
  }
}

size_t LocalFileReader::read_at(std::uint64_t offset, char* buffer, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::pread(file_->fd.get(), buffer + filled, size - filled, static_cast<off_t>(offset + filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw os_failure("cannot read the file", errno);
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  return filled;
}

size_t LocalFileReader::read(char* buffer, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::read(file_->fd.get(), buffer + filled, size - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw os_failure("cannot read the file", errno);
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  if (read_observer_) read_observer_(filled);
  return filled;
}

}  // namespace respaldo
