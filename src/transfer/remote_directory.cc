#include "transfer/remote_directory.h"

#include "base/failure.h"
#include "transfer/remote_path.h"

namespace respaldo {

void create_remote_directory(SftpSession& sftp, const std::string& remote_dir) {
  try {
    sftp.stat(remote_dir);
    return;
  } catch (const SftpFailure& failure) {
    if (failure.status() != kSftpNoSuchFile) throw;
  }
  const std::string parent_dir = remote_parent(remote_dir);
  if (parent_dir != "/") {
    // Only "." (and texts that reduce to it) is its own parent; climbing further
    // would ask the same question for ever.
    if (parent_dir == remote_normal_form(remote_dir)) {
      throw Failure("cannot create " + remote_dir +
                    ": the server reports it missing and there is no directory above it");
    }
    create_remote_directory(sftp, parent_dir);
  }
  sftp.mkdir(remote_dir);
}

}  // namespace respaldo
