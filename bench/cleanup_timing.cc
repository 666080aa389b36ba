// Times the clean-up alone, without a server: a tree of FOLDERS x FILES
// one-byte files in a temporary folder below the current one, listed and
// stamped as the upload would have verified them, written to the disk
// (sync), then delete_local_files over all of it. Prints the wall time and
// the calling thread's processor time.
//
//   cmake --build build --target respaldo_core
//   g++ -std=c++20 -O2 -pthread -Isrc bench/cleanup_timing.cc build/librespaldo_core.a
//       /usr/lib/x86_64-linux-gnu/libutf8proc.a -lcrypto -o build/cleanup_timing   (one line)
//   build/cleanup_timing 200 100       # 20,000 files in 200 folders
//
// Compare with `rm -rf` of the same tree after a sync: the files' blocks are
// then allocated, and freeing them is most of the work.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cleanup/delete_local_files.h"
#include "fs/local_walk.h"

namespace fs = std::filesystem;
using namespace respaldo;

namespace {

double thread_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const int folders = argc > 1 ? std::atoi(argv[1]) : 200;
  const int files = argc > 2 ? std::atoi(argv[2]) : 100;
  char name[] = "cleanup-timing.XXXXXX";
  if (::mkdtemp(name) == nullptr) return 1;
  const fs::path root = fs::absolute(name);
  for (int d = 0; d < folders; ++d) {
    const fs::path folder = root / ("d" + std::to_string(d));
    fs::create_directory(folder);
    for (int f = 0; f < files; ++f) std::ofstream(folder / ("f" + std::to_string(f))) << 'x';
  }
  const LocalFolder local{root, open_local_folder(root, "cannot open the folder")};
  VerifiedList verified;
  LocalWalk walk(local.opened, local.path);
  while (auto entry = walk.next()) {
    if (entry->type != LocalEntryType::kFile) continue;
    if (const auto stamp = regular_file_stamp(*entry->parent, entry->name)) {
      verified.push_back(VerifiedFile{entry->path.native(), *stamp});
    }
  }
  ::sync();

  MemoryConsole out;
  const double processor_before = thread_seconds();
  const auto start = std::chrono::steady_clock::now();
  const CleanUpCounts counts = delete_local_files(local, verified, out);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double processor = thread_seconds() - processor_before;
  std::printf("%zu files: %zu deleted, %zu failed, %zu held back in %.3f s (%.1f us a file; %.3f s of processor "
              "on the calling thread)\n",
              verified.size(), counts.deleted, counts.failed, counts.held_back, seconds,
              seconds * 1e6 / static_cast<double>(verified.size()), processor);
  fs::remove_all(root);
  return counts.deleted == verified.size() ? 0 : 1;
}
