// POSIX only, and only for this layer's own files: a folder held open is its
// descriptor, through which the *at() calls reach what it holds; and the stamp
// that a stat() gives.
#pragma once

#include <sys/stat.h>

#include "fs/descriptor_posix.h"
#include "fs/local_walk.h"

namespace respaldo {

class OpenFolder {
 public:
  // Takes over `fd`, a descriptor of the folder opened O_DIRECTORY.
  explicit OpenFolder(int fd) : fd_(fd) {}
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;

  int fd() const { return fd_.get(); }

 private:
  Descriptor fd_;
};

// The stamp of what a stat() examined.
LocalStamp stamp_of(const struct stat& status);

}  // namespace respaldo
