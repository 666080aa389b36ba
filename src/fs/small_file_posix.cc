#include "fs/small_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs/descriptor_posix.h"

namespace respaldo {

namespace {

// A path as a POSIX shell takes it back: in single quotes unless it holds
// only characters no shell gives a meaning to.
std::string shell_quoted(const std::string& text) {
  const bool plain = !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                             "0123456789_./+-,:@%") == std::string::npos;
  if (plain) return text;
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Any permission bit for the group or for others counts, not just reading: the
// rule is one a person can check at a glance.
OtherReaders other_readers(const struct stat& status, const std::filesystem::path& path) {
  const unsigned mode = status.st_mode & 07777;
  if ((mode & 077) == 0) return {};
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", mode);
  return {std::string("its mode ") + octal + " gives other accounts access to it",
          "chmod 600 " + shell_quoted(path.string())};
}

}  // namespace

std::string read_small_regular_file(const std::filesystem::path& path, std::uint64_t max_size) {
  return read_small_file_and_readers(path, max_size).content;
}

SmallFile read_small_file_and_readers(const std::filesystem::path& path, std::uint64_t max_size) {
  // O_NONBLOCK: the open of a FIFO would otherwise wait for a writer. It
  // changes nothing for the reads of a regular file.
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) throw os_failure("cannot open the file", errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throw os_failure("cannot examine the file", errno);
  if (!S_ISREG(status.st_mode)) throw UnsuitableFile(UnsuitableFile::Reason::kNotARegularFile);
  if (static_cast<std::uint64_t>(status.st_size) > max_size) throw UnsuitableFile(UnsuitableFile::Reason::kTooLarge);

  SmallFile read;
  read.others = other_readers(status, path);
  read.ownership = ownership_rule(status.st_uid, status.st_mode, ::geteuid(), path);
  // Bounded again while reading: the file may grow after the fstat.
  std::string& content = read.content;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw os_failure("cannot read the file", errno);
    }
    if (got == 0) return read;
    content.append(buffer, static_cast<size_t>(got));
    if (content.size() > max_size) throw UnsuitableFile(UnsuitableFile::Reason::kTooLarge);
  }
}

}  // namespace respaldo
