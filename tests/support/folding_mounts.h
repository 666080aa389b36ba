// Disks for the test servers that take different names as one, as many
// backup servers' disks do: exFAT compares names without case (like Windows
// and many NAS), and the normalising file system compares them after Unicode
// NFC normalisation (like macOS). A test mounts one at a new folder below
// SshTestServer::remote_root(), and the server's sftp-server then works on it
// as the test account.
//
// Both need root and FUSE. Declare the mount after the server: it is then
// unmounted before the server removes its folder, in which the mount lies.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/ssh_test_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace respaldo::testing {

// Skips the running test, with the reason, when this machine cannot make a
// mount of the type (ExfatMount or NormalisingMount).
#define RESPALDO_REQUIRE_MOUNT(MountType)            \
  do {                                               \
    RESPALDO_NOT_A_UNIT_TEST();                      \
    const std::string respaldo_unavailable_because = \
        MountType::unavailable_reason();             \
    if (!respaldo_unavailable_because.empty()) {     \
      GTEST_SKIP() << respaldo_unavailable_because;  \
    }                                                \
  } while (false)

// Whether `folder` is the mount point of a mount that this process sees
// (/proc/self/mountinfo).
bool is_mount_point(const std::filesystem::path& folder);

// A mount at `folder`, made by someone else, that this object unmounts when
// it goes away. A mount that stays busy (a process working in it) for ten
// seconds is detached lazily and the running test gets a failure.
class ScopedMount {
 public:
  explicit ScopedMount(std::filesystem::path folder);
  ~ScopedMount();

  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

// A file attached to a free loop device (losetup --find). On destruction the
// device is detached; the kernel lets it go only once its last user closed
// it, and the destructor waits (ten seconds at most) until it has, so that
// `losetup -a` no longer lists it. The running test gets a failure if not.
class LoopDevice {
 public:
  explicit LoopDevice(const std::filesystem::path& file);
  ~LoopDevice();

  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  // "/dev/loopN"
  const std::string& device() const { return device_; }

 private:
  std::string device_;
};

// A small (64 MiB, sparse) exFAT image, attached to a loop device and mounted
// with exfat-fuse at `mount_point` (made if missing), owned by `owner`
// (files 0644, folders 0755; chmod is accepted and changes nothing) and open
// to other users (allow_other). Names compare as exFAT compares them: without
// case, also beyond ASCII (É and é, Ω and ω are one name; ß and SS are not),
// while trailing dots and spaces stay part of a name ("a." is not "a") and
// Unicode normalisation counts (NFC and NFD "café" are two names). A rename
// over a name of another case takes the spelling it was given. exfat-fuse
// refuses names that are not UTF-8 (EILSEQ) and names with any of
// : * ? " < > | \ (ENOENT), and has no hard links (sftp-server's legacy
// rename falls back to a plain rename).
//
// The kernel keeps none of its names or attributes, so that each spelling
// at once shows what another just did (exfat-fuse by itself would let a stat
// under one spelling show, for a second, the size the file had when last
// seen under that spelling, or a file removed under another).
//
// Throws std::runtime_error, saying what failed, if it cannot be made. On
// destruction it unmounts, detaches the loop device and removes the image.
class ExfatMount {
 public:
  ExfatMount(std::filesystem::path mount_point, const TestAccount& owner);
  ~ExfatMount();

  ExfatMount(const ExfatMount&) = delete;
  ExfatMount& operator=(const ExfatMount&) = delete;

  // Empty when this machine can make one; otherwise why it cannot.
  static std::string unavailable_reason();

  const std::filesystem::path& mount_point() const { return mount_point_; }
  // The image file, as `losetup -a` names it while it is attached.
  const std::filesystem::path& image() const { return image_; }

 private:
  std::filesystem::path mount_point_;
  TempDir image_folder_;
  std::filesystem::path image_;
  std::optional<LoopDevice> loop_;
  std::optional<ScopedMount> mounted_;
};

// A FUSE file system of the tests' own (normalising_fs.py, in python3 with
// fusepy) at `mount_point` (made if missing), keeping its files in a private
// backing folder owned by `owner` and open to other users (allow_other).
// Names equal after NFC normalisation are one name: a lookup in NFD finds the
// file created in NFC and the other way round, a create of an equal name
// opens the existing file, and readdir shows names as they were created. A
// rename takes the spelling it was given. Entries get the creating caller's
// owner, and permissions are checked as on a real disk.
//
// Throws std::runtime_error, saying what failed, if it cannot be made. On
// destruction it unmounts, waits (ten seconds at most) for the file system's
// process to end and removes the backing folder; the running test gets a
// failure if the process did not end by itself or complained on its error
// stream (an operation that broke, not one that failed with an errno). Make
// it on a thread that outlives it (the test's own): the process is a
// Subprocess, killed with that thread.
class NormalisingMount {
 public:
  NormalisingMount(std::filesystem::path mount_point, const TestAccount& owner);
  ~NormalisingMount();

  NormalisingMount(const NormalisingMount&) = delete;
  NormalisingMount& operator=(const NormalisingMount&) = delete;

  // Empty when this machine can make one; otherwise why it cannot.
  static std::string unavailable_reason();

  const std::filesystem::path& mount_point() const { return mount_point_; }
  // Where the files really are, under the names as stored.
  const std::filesystem::path& backing_folder() const {
    return backing_.path();
  }

 private:
  std::filesystem::path mount_point_;
  TempDir backing_;
  std::unique_ptr<Subprocess> process_;
  std::optional<ScopedMount> mounted_;
};

}  // namespace respaldo::testing
