#include "transfer/upload_directory.h"

#include <exception>
#include <optional>

#include "base/failure.h"
#include "base/interrupt.h"
#include "transfer/remote_directory.h"
#include "transfer/remote_path.h"

namespace respaldo {

namespace {

// The walk's next regular file. Anything else the walk yields (folders, links to
// folders, devices) is passed over.
std::optional<LocalEntry> next_regular_file(LocalWalk& walk) {
  while (auto entry = walk.next()) {
    if (is_regular_file_now(entry->path)) return entry;
  }
  return std::nullopt;
}

}  // namespace

VerifiedList upload_directory(SftpSession& sftp, const std::string& local_dir,
                              const std::string& remote_dir, Console& out) {
  create_remote_directory(sftp, remote_dir);

  VerifiedList uploaded_files;
  LocalWalk walk(local_folder_path(local_dir));
  // The walk runs one file ahead, so that the stat of the next file's folder can
  // follow this file's requests without a round trip of its own.
  std::optional<LocalEntry> entry = next_regular_file(walk);
  while (entry) {
    throw_if_interrupted();
    std::optional<LocalEntry> following = next_regular_file(walk);

    const std::string name = utf8(entry->path.filename());
    const std::string remote_path = remote_join(remote_dir, utf8(entry->relative));
    const std::string remote_item_dir = remote_parent(remote_path);
    const std::string following_dir =
        following ? remote_parent(remote_join(remote_dir, utf8(following->relative))) : std::string();
    try {
      create_remote_directory(sftp, remote_item_dir);
      // Read before the transfer too: a file rewritten while it is sent may end
      // with its old size, but not with its old modification time as well.
      const LocalStamp before = local_stamp(entry->path);
      const RemoteAttributes remote = sftp.upload(entry->path, remote_path, following_dir);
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
    entry = std::move(following);
  }
  return uploaded_files;
}

}  // namespace respaldo
