#include "fs/verified_deletion.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "base/failure.h"
#include "fs/descriptor_closer_posix.h"
#include "fs/descriptor_posix.h"
#include "fs/open_folder_posix.h"
#include "fs/open_for_writing_posix.h"

namespace fs = std::filesystem;

namespace respaldo {
namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

bool is_folder_itself(const OpenFolder& folder, const fs::path& name) {
  struct stat status {};
  return ::fstatat(folder.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

void delete_local_file(const OpenFolder& folder, const fs::path& name) {
  if (::unlinkat(folder.fd(), name.c_str(), 0) != 0) throw os_failure("cannot delete the file", errno);
}

void remove_local_folder(const OpenFolder& folder, const fs::path& name) {
  if (::unlinkat(folder.fd(), name.c_str(), AT_REMOVEDIR) != 0) throw os_failure("cannot remove the folder", errno);
}

namespace {

// delete_verified_file's checks and deletion. The descriptor that held a
// deleted file open goes to `held_open`, its lease given back, for a last
// close that frees the file; -1 when none was held.
VerifiedDeletion delete_checked(const OpenFolder& folder, const fs::path& name, const LocalStamp& verified,
                                int& held_open) {
  held_open = -1;
  struct stat own {};
  if (::fstatat(folder.fd(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return VerifiedDeletion::kNotAFile;
  if (S_ISLNK(own.st_mode)) {
    // Only the link goes: the file it points to, and whatever a writer puts
    // there, stays.
    const auto stamp = regular_file_stamp(folder, name);
    if (!stamp) return VerifiedDeletion::kNotAFile;
    if (*stamp != verified) return VerifiedDeletion::kChanged;
    delete_local_file(folder, name);
    return VerifiedDeletion::kDeleted;
  }
  if (!S_ISREG(own.st_mode)) return VerifiedDeletion::kNotAFile;
  if (stamp_of(own) != verified) return VerifiedDeletion::kChanged;

  // Opened only to hold a lease on it across the deletion. A file that cannot
  // be opened (no read permission) is deleted on its stamp alone, as where no
  // lease can be taken.
  Descriptor file(::openat(folder.fd(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  // Out of descriptors (or memory) says nothing of the file: without its
  // lease it is not deleted on the stamp alone, but left for a later run.
  if (file.get() < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOMEM)) {
    throw os_failure("cannot delete the file", errno);
  }
  std::optional<ReadLease> lease;
  if (file.get() >= 0) {
    lease.emplace(file.get());
    if (lease->state() == ReadLease::State::kWriterHasItOpen) throw HeldBack(kOpenForWriting);
    // Looked at again under the lease: a writer that came and went since the
    // first look has changed the stamp, and none can come now unseen.
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0 || !same_file(opened, own) || stamp_of(opened) != verified) {
      return VerifiedDeletion::kChanged;
    }
  }
  // The name must still hold the file checked, and no writer may have begun to
  // open it in the meantime (it waits on the lease; it would write into a
  // deleted file).
  struct stat now {};
  if (::fstatat(folder.fd(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, own)) {
    return VerifiedDeletion::kChanged;
  }
  if (lease && lease->broken()) throw HeldBack(kOpenForWriting);
  delete_local_file(folder, name);
  // A writer that began to open it between the last look and the deletion
  // writes into a deleted file. Nothing can bring the name back; the line
  // says so rather than nothing.
  if (lease && lease->broken()) {
    throw Failure("deleted, but another program opened the file for writing at that moment; what it writes "
                  "now is not kept");
  }
  // The lease, made after the descriptor, is given back as this returns,
  // before the caller closes what it is handed.
  held_open = file.release();
  return VerifiedDeletion::kDeleted;
}

}  // namespace

VerifiedDeletion delete_verified_file(const OpenFolder& folder, const fs::path& name, const LocalStamp& verified) {
  int held_open = -1;
  const VerifiedDeletion deletion = delete_checked(folder, name, verified, held_open);
  if (held_open >= 0) ::close(held_open);
  return deletion;
}

// Each close mostly waits (for the disk's trim, or for a busy processor after
// it), so closes going on side by side add up to more than one at a time; on
// a busy two-core machine four did better than one or two, and eight no
// better than four. A few descriptors waiting smooth out the slower closes.
struct VerifiedDeleter::Closing {
  DescriptorCloser closer{4, 16};
};

VerifiedDeleter::VerifiedDeleter() : closing_(std::make_unique<Closing>()) {}
VerifiedDeleter::~VerifiedDeleter() = default;

VerifiedDeletion VerifiedDeleter::delete_file(const OpenFolder& folder, const fs::path& name,
                                              const LocalStamp& verified) {
  int held_open = -1;
  const VerifiedDeletion deletion = delete_checked(folder, name, verified, held_open);
  closing_->closer.close_later(held_open);
  return deletion;
}

}  // namespace respaldo
