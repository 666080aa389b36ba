#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sftp/sftp_session.h"

namespace respaldo {

// Throws a Failure when what the server said of `path` shows something other
// than a folder there (a file, a device). An answer without the type passes.
void throw_unless_folder(const RemoteAttributes& attributes, const std::string& path);

// Makes sure a folder stands at `remote_dir` on the server: asks for it, and
// when the server answers "no such file", first makes its parent exist (the
// highest missing level first), then creates it. "/" is taken as present.
// Something other than a folder at the path, and every other failure, goes to
// the caller; nothing made is undone.
void create_remote_directory(SftpSession& sftp, const std::string& remote_dir);

// The same for many files at once on one session, each file asking for its
// own folder without waiting for the others. A folder is made only after a
// stat of that very path answered "no such file", and never twice at the same
// time: a file that hears "missing" while an earlier one is making that folder
// waits for it and then asks again, so it does not fail on a folder that is
// only not made yet.
//
// Every call asks for its folder. What the run learnt of the folders above it
// (seen standing, or made) is kept in a tree of the folders, one node a name,
// so that making a folder below one made earlier asks nothing more about the
// levels above: a new tree of any depth costs requests and memory that grow
// with the number of its folders, not with the square of its depth.
class RemoteFolders {
 public:
  // Told null when the folder stands, or the failure that stopped it.
  using Done = std::function<void(std::exception_ptr)>;

  explicit RemoteFolders(SftpSession& sftp);
  ~RemoteFolders();
  RemoteFolders(const RemoteFolders&) = delete;
  RemoteFolders& operator=(const RemoteFolders&) = delete;

  // Starts making sure `remote_dir` stands; `done` is told from inside the
  // session's wait_for_answers. Keep this object until it has been told.
  void ensure(const std::string& remote_dir, Done done);

 private:
  struct Folder;
  Folder& folder_at(const std::string& remote_dir);
  void ask(Folder& folder, std::string path, Done done);
  void make(Folder& folder, std::string path, Done done);
  void create(Folder& folder);
  void made(Folder& folder, std::exception_ptr failure);

  SftpSession& sftp_;
  std::unique_ptr<Folder> absolute_root_;  // "/"
  std::unique_ptr<Folder> relative_root_;  // ".", where the server's session starts
};

}  // namespace respaldo
