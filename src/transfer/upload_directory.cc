#include "transfer/upload_directory.h"

#include <exception>
#include <optional>

#include "base/failure.h"
#include "base/interrupt.h"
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
    const std::string name = utf8(entry->name);
    if (entry->failure) {
      // A folder whose files cannot be reached: they are not sent, and the
      // run must not look complete.
      out.line("\u2717 Error subiendo " + name + ": " + *entry->failure);
      continue;
    }
    if (entry->type == LocalEntryType::kFolder) continue;

    const std::string remote_path = remote_join(remote_dir, utf8(entry->relative));
    const std::string remote_item_dir = remote_parent(remote_path);
    try {
      // Opened through the folder the walk listed it in, so that what is sent
      // is the file that is in the local folder, whatever is swapped meanwhile.
      std::optional<LocalFileReader> reader = open_local_file(*entry);
      if (!reader) continue;  // not a regular file, or gone since it was listed
      create_remote_directory(sftp, remote_item_dir);
      // Read before the transfer too: a file rewritten while it is sent may end
      // with its old size, but not with its old modification time as well.
      const LocalStamp before = reader->stamp();
      const RemoteAttributes remote = sftp.upload(*reader, remote_path);
      if (!remote.size) throw Failure("the server reported no size for " + remote_path);
      const std::uint64_t remote_size = *remote.size;
      const LocalStamp after = reader->stamp();
      const std::uint64_t local_size = after.size;
      // And the name must still be the file that was sent: the clean-up deletes
      // what the name holds.
      if (remote_size == local_size && before == after && reader->still_has_its_name()) {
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
