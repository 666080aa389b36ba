// Preloaded (LD_PRELOAD) into a FUSE 2 file system that runs through
// fuse_main (exfat-fuse does), this tells the kernel to keep no names or
// attributes of it: entry_timeout, negative_timeout and attr_timeout of 0.
//
// Why: libfuse gives every spelling of a name its own kernel inode, and by
// default the kernel keeps each one's lookup and attributes for a second. On a
// disk that takes A.txt and a.txt as one file, a stat or read under one
// spelling would then show, for that second, what the file was when last seen
// under that spelling (its old size, or a file that was removed). A real
// server's disk has no such second; exfat-fuse offers no option for it.
#include <dlfcn.h>

#include <cstddef>
#include <cstdio>

namespace {

using FuseMain = int (*)(int argc, char* argv[], const void* operations,
                         std::size_t operations_size, void* user_data);

char kOptionFlag[] = "-o";
char kNoCache[] = "entry_timeout=0,negative_timeout=0,attr_timeout=0";

}  // namespace

extern "C" __attribute__((visibility("default"))) int fuse_main_real(
    int argc, char* argv[], const void* operations, std::size_t operations_size,
    void* user_data) {
  const auto real = reinterpret_cast<FuseMain>(
      ::dlvsym(RTLD_NEXT, "fuse_main_real", "FUSE_2.6"));
  if (real == nullptr) {
    std::fputs("fuse_uncached_preload: no fuse_main_real in libfuse 2\n",
               stderr);
    return 1;
  }
  // The file system's own arguments are few: its name, "-s", one "-o" and
  // the mount point.
  constexpr int kMostArguments = 32;
  if (argc < 1 || argc > kMostArguments - 3) {
    std::fputs("fuse_uncached_preload: too many arguments\n", stderr);
    return 1;
  }
  char* arguments[kMostArguments];
  for (int i = 0; i < argc; ++i) arguments[i] = argv[i];
  arguments[argc] = kOptionFlag;
  arguments[argc + 1] = kNoCache;
  arguments[argc + 2] = nullptr;
  return real(argc + 2, arguments, operations, operations_size, user_data);
}
