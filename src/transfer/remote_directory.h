#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ssh/sftp_session.h"

namespace respaldo {

// Makes sure something stands at `remote_dir` on the server: asks for it, and
// when the server answers "no such file", first makes its parent exist (the
// highest missing level first), then creates it. "/" is taken as present.
// Every other failure goes to the caller; nothing made is undone.
void create_remote_directory(SftpSession& sftp, const std::string& remote_dir);

// The same for many files at once on one session, each file asking for its
// own folder without waiting for the others. A folder is made only after a
// stat of that very path answered "no such file", and never twice at the same
// time: a file that hears "missing" while an earlier one is making that folder
// waits for it and then asks again, so it does not fail on a folder that is
// only not made yet. Nothing is remembered as standing: every call asks.
class RemoteFolders {
 public:
  // Told null when the folder stands, or the failure that stopped it.
  using Done = std::function<void(std::exception_ptr)>;

  explicit RemoteFolders(SftpSession& sftp) : sftp_(sftp) {}
  RemoteFolders(const RemoteFolders&) = delete;
  RemoteFolders& operator=(const RemoteFolders&) = delete;

  // Starts making sure `remote_dir` stands; `done` is told from inside the
  // session's wait_for_answers. Keep this object until it has been told.
  void ensure(const std::string& remote_dir, Done done);

 private:
  void make(const std::string& remote_dir, const std::string& key, Done done);
  void made(const std::string& key, std::exception_ptr failure, const Done& done);

  SftpSession& sftp_;
  // Folders being made now, by their normal form, with what waits for each.
  std::map<std::string, std::vector<std::function<void()>>> being_made_;
  // How often the making of each folder has ended, to tell a "missing" that
  // was asked before the folder was made from one asked after.
  std::map<std::string, std::uint64_t> makings_ended_;
};

}  // namespace respaldo
