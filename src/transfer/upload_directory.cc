#include "transfer/upload_directory.h"

#include <exception>

#include "base/failure.h"
#include "base/interrupt.h"
#include "fs/folder_lock.h"
#include "transfer/remote_directory.h"
#include "transfer/remote_path.h"

namespace respaldo {

VerifiedList upload_directory(SftpSession& sftp, const std::string& local_dir,
                              const std::string& remote_dir, Console& out) {
  create_remote_directory(sftp, remote_dir);

  VerifiedList uploaded_files;
  LocalWalk walk(local_folder_path(local_dir));
  while (auto entry = walk.next()) {
    throw_if_interrupted();
    if (is_folder_lock_file(entry->relative) || !is_regular_file_now(entry->path)) continue;

    const std::string name = utf8(entry->path.filename());
    const std::string remote_path = remote_join(remote_dir, utf8(entry->relative));
    const std::string remote_item_dir = remote_parent(remote_path);
    try {
      create_remote_directory(sftp, remote_item_dir);
      // Read before the transfer too: a file rewritten while it is sent may end
      // with its old size, but not with its old modification time as well.
      const LocalStamp before = local_stamp(entry->path);
      const RemoteAttributes remote = sftp.upload(entry->path, remote_path);
      if (!remote.size) throw Failure("the server reported no size for " + remote_path);
      const std::uint64_t remote_size = *remote.size;
      const LocalStamp after = local_stamp(entry->path);
      const std::uint64_t local_size = after.size;
      if (remote_size == local_size && before == after) {
        uploaded_files.push_back(VerifiedFile{entry->path.native(), after});
        out.line("\u2713 Subido: " + name);
      } else {
        out.line("\u2717 Error de tama\u00f1o: " + name);
      }
    } catch (const std::exception& failure) {
      out.line("\u2717 Error subiendo " + name + ": " + failure.what());
    }
  }
  return uploaded_files;
}

}  // namespace respaldo
