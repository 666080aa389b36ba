#include "transfer/upload_directory.h"

#include <exception>
#include <optional>
#include <vector>

#include "base/failure.h"
#include "base/interrupt.h"
#include "base/printable.h"
#include "fs/folder_lock.h"
#include "transfer/remote_directory.h"
#include "transfer/remote_path.h"
#include "transfer/upload_progress.h"

namespace respaldo {

std::vector<std::string> relative_names(const LocalEntry& entry) {
  std::vector<std::string> names;
  for (const auto& component : entry.relative) names.push_back(utf8(component));
  return names;
}

void check_sendable(const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string problem = remote_component_problem(names[i]);
    if (problem.empty()) continue;
    if (i + 1 == names.size()) throw Failure(problem);
    throw Failure("its folder " + names[i] + " cannot be sent: " + problem);
  }
  if (looks_like_temporary_remote_name(names.back())) {
    throw Failure("the name ends like the temporary names of copies still being written (" +
                  temporary_remote_name("NAME") + ")");
  }
}

VerifiedList upload_directory(SftpSession& sftp, const std::string& local_dir,
                              const std::string& remote_dir, Console& out) {
  create_remote_directory(sftp, remote_dir);

  VerifiedList uploaded_files;
  UploadProgress progress;
  LocalWalk walk(local_folder_path(local_dir));
  while (auto entry = walk.next()) {
    throw_if_interrupted();
    const std::string name = printable(utf8(entry->name));
    if (entry->failure) {
      // A folder whose files cannot be reached: they are not sent, and the
      // run must not look complete.
      out.line("\u2717 Error subiendo " + name + ": " + printable(*entry->failure));
      continue;
    }
    if (entry->type == LocalEntryType::kFolder || is_folder_lock_file(entry->relative)) continue;

    try {
      // Opened through the folder the walk listed it in, so that what is sent
      // is the file that is in the local folder, whatever is swapped meanwhile.
      std::optional<LocalFileReader> reader = open_local_file(*entry);
      if (!reader) continue;  // not a regular file, or gone since it was listed
      const std::vector<std::string> names = relative_names(*entry);
      check_sendable(names);
      const std::string remote_path = remote_join_names(remote_dir, names);
      const std::string remote_item_dir = remote_parent(remote_path);
      create_remote_directory(sftp, remote_item_dir);
      // Where the server can move a file over another in one step, the copy is
      // written under a temporary name and replaces the previous copy only once
      // it is complete and checked: a run that breaks off halfway leaves the
      // previous copy whole.
      const bool replace_when_checked = sftp.offers_posix_rename();
      const std::string written_path =
          replace_when_checked ? remote_join_names(remote_item_dir, {temporary_remote_name(names.back())}) : remote_path;
      // Read before the transfer too: a file rewritten while it is sent may end
      // with its old size, but not with its old modification time as well.
      const LocalStamp before = reader->stamp();
      if (progress.enabled()) {
        progress.start_file(name, before.size);
        reader->on_each_read([&progress](std::size_t bytes) { progress.add(bytes); });
      }
      const RemoteAttributes remote = sftp.upload(*reader, written_path);
      if (!remote.size) throw Failure("the server reported no size for " + written_path);
      const std::uint64_t remote_size = *remote.size;
      const LocalStamp after = reader->stamp();
      const std::uint64_t local_size = after.size;
      // And the name must still be the file that was sent: the clean-up deletes
      // what the name holds.
      if (remote_size == local_size && before == after && reader->still_has_its_name()) {
        if (replace_when_checked) sftp.posix_rename(written_path, remote_path);
        uploaded_files.push_back(VerifiedFile{entry->path.native(), after});
        out.line("\u2713 Subido: " + name);
      } else {
        out.line("\u2717 Error de tama\u00f1o: " + name);
      }
    } catch (const std::exception& failure) {
      out.line("\u2717 Error subiendo " + name + ": " + printable(failure.what()));
    }
  }
  return uploaded_files;
}

}  // namespace respaldo
