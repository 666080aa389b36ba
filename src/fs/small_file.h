// Reading a whole small file, such as the settings, that may have been named by
// mistake: a FIFO must not hold the program for ever, a device or a huge file
// must not fill its memory, a folder must be called what it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/failure.h"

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

// The whole content of the regular file at `path`, which may hold at most
// `max_size` bytes. Opening it never blocks, whatever it is. Throws
// UnsuitableFile for anything else, and Failure with the cause when it cannot
// be opened or read.
std::string read_small_regular_file(const std::filesystem::path& path, std::uint64_t max_size);

}  // namespace respaldo
