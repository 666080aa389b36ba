#include "support/folding_mounts.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace respaldo::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::uintmax_t kExfatImageBytes = 64ull * 1024 * 1024;
constexpr auto kToolTimeout = 30s;
constexpr auto kMountTimeout = 10s;
constexpr auto kUnmountTimeout = 10s;
constexpr auto kReleaseTimeout = 10s;
// Debian's own interpreter: python3-fusepy is installed for it, whatever
// python3 comes first in PATH (pyenv, a virtualenv).
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kNormalisingScript = RESPALDO_NORMALISING_FS_SCRIPT;
constexpr const char* kFuseUncachedPreload = RESPALDO_FUSE_UNCACHED_PRELOAD;

// An open descriptor, closed when the object goes away.
class OpenedFile {
 public:
  OpenedFile(const char* path, int flags)
      : fd_(::open(path, flags | O_CLOEXEC)) {}
  ~OpenedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;

  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Whether `path` can be opened with `flags`; otherwise why not.
std::string open_failure(const char* path, int flags) {
  const OpenedFile file(path, flags);
  if (file.is_open()) return {};
  return std::string("cannot open ") + path + ": " + std::strerror(errno);
}

// The program `name` as PATH or the system folders hold it (root's tools
// live in sbin, which a test's PATH may lack), or empty.
std::string find_tool(const std::string& name) {
  std::string folders;
  if (const char* path = std::getenv("PATH")) folders = path;
  folders += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream list(folders);
  std::string folder;
  while (std::getline(list, folder, ':')) {
    if (folder.empty()) continue;
    const fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

std::string required_tool(const std::string& name) {
  std::string found = find_tool(name);
  if (found.empty()) throw std::runtime_error(name + " not found");
  return found;
}

std::string describe(const RunResult& r) {
  return "exit " + std::to_string(r.status) + ": " + r.err + r.out;
}

RunResult run_checked(const std::vector<std::string>& argv,
                      const std::vector<std::string>& env = {}) {
  RunResult r = run_program(argv, env, kToolTimeout);
  if (r.status != 0) {
    throw std::runtime_error(argv.front() + " failed, " + describe(r));
  }
  return r;
}

std::string trimmed(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// mountinfo writes space, tab, newline and backslash in a path as \ooo.
std::string unescape_mountinfo(const std::string& field) {
  std::string result;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        result += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    result += field[i];
  }
  return result;
}

bool kernel_offers(const std::string& type) {
  std::ifstream list("/proc/filesystems");
  std::string line;
  while (std::getline(list, line)) {
    // "nodev\tfuse" or "\tfuseblk"
    if (line.substr(line.find('\t') + 1) == type) return true;
  }
  return false;
}

// Why FUSE file systems of the kernel's `type` ("fuse", "fuseblk") cannot be
// mounted here, or empty.
std::string fuse_unavailable_reason(const std::string& type) {
  if (!running_as_root()) return "needs root to mount file systems";
  if (std::string why = open_failure("/dev/fuse", O_RDWR); !why.empty()) {
    return why;
  }
  if (!kernel_offers(type)) {
    return "the kernel offers no " + type + " file systems (/proc/filesystems)";
  }
  // A container may hold root and /dev/fuse and still refuse every mount.
  TempDir probe("respaldo-mount-probe");
  if (::mount("respaldo-probe", probe.path().c_str(), "tmpfs",
              MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=64k") != 0) {
    return std::string("mounting is refused here (mount tmpfs: ") +
           std::strerror(errno) + ")";
  }
  ::umount2(probe.path().c_str(), 0);
  return {};
}

// The mount point as the mount table names it (made if missing), refused if
// something is mounted there already.
fs::path prepare_mount_point(const fs::path& mount_point) {
  fs::create_directories(mount_point);
  fs::path folder = fs::canonical(mount_point);
  if (is_mount_point(folder)) {
    throw std::runtime_error(folder.string() + " is a mount point already");
  }
  return folder;
}

std::string ownership_options(const TestAccount& owner) {
  return "uid=" + std::to_string(owner.uid) +
         ",gid=" + std::to_string(owner.gid);
}

// The loop device's sysfs entry names the file it reads while it is attached.
fs::path backing_file_entry(const std::string& device) {
  return fs::path("/sys/block") / fs::path(device).filename() / "loop" /
         "backing_file";
}

}  // namespace

bool is_mount_point(const fs::path& folder) {
  std::error_code ec;
  const fs::path wanted = fs::weakly_canonical(folder, ec);
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT_POINT ...
    std::istringstream fields(line);
    std::string id, parent, device, root, mounted_at;
    fields >> id >> parent >> device >> root >> mounted_at;
    if (fields && unescape_mountinfo(mounted_at) == wanted.string())
      return true;
  }
  return false;
}

// ------------------------------------------------------------ ScopedMount

ScopedMount::ScopedMount(fs::path folder) : folder_(std::move(folder)) {}

ScopedMount::~ScopedMount() {
  const auto deadline = std::chrono::steady_clock::now() + kUnmountTimeout;
  for (;;) {
    if (::umount2(folder_.c_str(), UMOUNT_NOFOLLOW) == 0) return;
    const int error = errno;
    // EINVAL: nothing is mounted there any more, which is what was wanted.
    if (error == EINVAL) return;
    if (error != EBUSY && error != EINTR) {
      ADD_FAILURE() << "unmounting " << folder_ << ": " << std::strerror(error);
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  ::umount2(folder_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
  ADD_FAILURE() << folder_ << " stayed busy for "
                << std::chrono::seconds(kUnmountTimeout).count()
                << " s and was detached lazily: something still works in it";
}

// ------------------------------------------------------------- LoopDevice

LoopDevice::LoopDevice(const fs::path& file) {
  const RunResult r = run_checked({required_tool("losetup"), "--find", "--show",
                                   fs::absolute(file).string()});
  device_ = trimmed(r.out);
  if (device_.rfind("/dev/loop", 0) != 0) {
    throw std::runtime_error("losetup named no loop device: " + r.out);
  }
}

LoopDevice::~LoopDevice() {
  const auto entry = backing_file_entry(device_);
  std::string attached_file;
  try {
    attached_file = trimmed(read_file(entry));
    const RunResult r = run_program(
        {required_tool("losetup"), "--detach", device_}, {}, kToolTimeout);
    if (r.status != 0) {
      ADD_FAILURE() << "losetup --detach " << device_ << " failed, "
                    << describe(r);
      return;
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "detaching " << device_ << ": " << e.what();
    return;
  }
  // A user still holding the device (exfat-fuse ending after the unmount)
  // delays the detach until it closes it. Another test may attach the
  // device again right after: it is ours only while it reads our file.
  const auto deadline = std::chrono::steady_clock::now() + kReleaseTimeout;
  for (;;) {
    std::string now_attached;
    try {
      now_attached = trimmed(read_file(entry));
    } catch (const std::exception&) {
      return;  // no entry: detached
    }
    if (now_attached != attached_file) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << device_ << " still held " << attached_file << " after "
                << std::chrono::seconds(kReleaseTimeout).count() << " s";
}

// ------------------------------------------------------------- ExfatMount

std::string ExfatMount::unavailable_reason() {
  if (std::string why = fuse_unavailable_reason("fuseblk"); !why.empty()) {
    return why;
  }
  if (std::string why = open_failure("/dev/loop-control", O_RDWR);
      !why.empty()) {
    return why + " (no loop devices)";
  }
  for (const auto& [tool, package] :
       {std::pair{"mkfs.exfat", "exfatprogs"},
        std::pair{"mount.exfat-fuse", "exfat-fuse"},
        std::pair{"losetup", "mount"}}) {
    if (find_tool(tool).empty()) {
      return std::string(tool) +
             " not found; scripts/install-deps.sh installs it (" + package +
             ")";
    }
  }
  return {};
}

ExfatMount::ExfatMount(fs::path mount_point, const TestAccount& owner)
    : mount_point_(prepare_mount_point(mount_point)),
      image_folder_("respaldo-exfat"),
      image_(image_folder_.path() / "exfat.img") {
  if (!fs::exists(kFuseUncachedPreload)) {
    throw std::runtime_error(std::string(kFuseUncachedPreload) +
                             " is missing: build the tests' support first");
  }
  write_file(image_, "");
  fs::resize_file(image_, kExfatImageBytes);  // sparse: no data written
  run_checked({required_tool("mkfs.exfat"), image_.string()});
  loop_.emplace(image_);
  // Files 0644 and folders 0755, as a disk usually shows them; exFAT keeps
  // no modes of its own. The preload keeps the kernel from holding on to
  // what one spelling of a name showed (see fuse_uncached_preload.cc).
  run_checked({required_tool("mount.exfat-fuse"), "-o",
               ownership_options(owner) + ",dmask=0022,fmask=0133,allow_other",
               loop_->device(), mount_point_.string()},
              {std::string("LD_PRELOAD=") + kFuseUncachedPreload});
  mounted_.emplace(mount_point_);
  // Its exit status 0 means mounted, and it has gone to the background.
  if (!is_mount_point(mount_point_)) {
    throw std::runtime_error("mount.exfat-fuse succeeded but " +
                             mount_point_.string() + " is not mounted");
  }
}

ExfatMount::~ExfatMount() = default;

// ------------------------------------------------------- NormalisingMount

std::string NormalisingMount::unavailable_reason() {
  if (std::string why = fuse_unavailable_reason("fuse"); !why.empty()) {
    return why;
  }
  if (::access(kPython, X_OK) != 0) {
    return std::string(kPython) +
           " not found; scripts/install-deps.sh installs it (python3)";
  }
  const RunResult r =
      run_program({kPython, kNormalisingScript, "--check"}, {}, kToolTimeout);
  if (r.status != 0) {
    return std::string(kNormalisingScript) +
           " cannot start (scripts/install-deps.sh installs python3-fusepy), " +
           describe(r);
  }
  return {};
}

NormalisingMount::NormalisingMount(fs::path mount_point,
                                   const TestAccount& owner)
    : mount_point_(prepare_mount_point(mount_point)),
      backing_("respaldo-normalising") {
  // The backing folder is the mount's root as its users see it.
  if (::chown(backing_.path().c_str(), owner.uid, owner.gid) != 0 ||
      ::chmod(backing_.path().c_str(), 0755) != 0) {
    throw std::system_error(
        errno, std::generic_category(),
        "giving " + backing_.path().string() + " to " + owner.user);
  }
  process_ = std::make_unique<Subprocess>(std::vector<std::string>{
      kPython, kNormalisingScript, backing_.path().string(),
      mount_point_.string()});
  const auto deadline = std::chrono::steady_clock::now() + kMountTimeout;
  while (!is_mount_point(mount_point_)) {
    if (process_->exited()) {
      throw std::runtime_error("normalising_fs.py ended before it mounted " +
                               mount_point_.string() + ": " + process_->err());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error(
          "normalising_fs.py did not mount " + mount_point_.string() +
          " within " +
          std::to_string(std::chrono::seconds(kMountTimeout).count()) +
          " s: " + process_->err());
    }
    std::this_thread::sleep_for(10ms);
  }
  mounted_.emplace(mount_point_);
}

NormalisingMount::~NormalisingMount() {
  mounted_.reset();
  if (!process_) return;
  // Unmounted, it ends by itself; the wait fails the test if it does not.
  const int status = process_->wait(kUnmountTimeout);
  const std::string complaints = process_->err();
  if (status != 0 || !complaints.empty()) {
    ADD_FAILURE() << "normalising_fs.py ended with status " << status
                  << " and wrote:\n"
                  << complaints;
  }
}

}  // namespace respaldo::testing
