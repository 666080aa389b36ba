#include "run/setup_check.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/failure.h"
#include "base/interrupt.h"
#include "base/printable.h"
#include "fs/folder_lock.h"
#include "fs/local_files.h"
#include "run/backup_run.h"
#include "sftp/sftp_client.h"
#include "ssh/libssh2_connection.h"
#include "ssh/sftp_over_ssh.h"
#include "transfer/copy_replacement.h"
#include "transfer/remote_directory.h"
#include "transfer/remote_path.h"
#include "transfer/upload_directory.h"

namespace respaldo {
namespace {

std::string offered(bool yes) { return yes ? "offered" : "not offered"; }

std::string plural(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Whether the remote folder is there. A run creates it (and the folders above
// it) when the server reports it missing; anything else the server answers
// ends a run, and so this check.
// True when the folder is there.
bool report_remote_folder(SftpSession& sftp, const std::string& remote_folder, Console& out) {
  const std::string name = printable(remote_folder);
  try {
    const RemoteAttributes found = sftp.stat(remote_folder);
    // A run could send nothing into it: the check fails as the run would.
    throw_unless_folder(found, remote_folder);
    out.line("Remote folder: " + name + " exists");
    return true;
  } catch (const SftpFailure& failure) {
    if (failure.status() != kSftpNoSuchFile) throw;
    // A path that ends in "/" names no file: a file at the name shows only
    // when asked without it.
    const std::string plain = remote_normal_form(remote_folder);
    if (plain != remote_folder) {
      try {
        throw_unless_folder(sftp.stat(plain), remote_folder);
      } catch (const SftpFailure&) {
      }
    }
    out.line("Remote folder: " + name + " does not exist; a run would create it");
    return false;
  }
}

// How a run would put each checked copy in place, as a folder of the check's
// own, made, renamed and removed in the remote folder, shows.
void report_replacement(SftpSession& sftp, const std::string& remote_folder, Console& out) {
  const ReplacementProbe probe = probe_replacement(sftp, remote_folder);
  if (!probe.made) {
    out.line("Copies: cannot make a folder in the remote folder (" + printable(probe.refusal) + ")");
  } else if (!probe.renames) {
    out.line("Copies: written in place; the server renames nothing (" + printable(probe.refusal) +
             "), so a run cut off while it writes a copy leaves that copy broken");
  } else if (probe.way == ReplaceWay::kPosixRename) {
    out.line("Copies: written under a temporary name, then put in place in one step (posix-rename@openssh.com)");
  } else {
    out.line("Copies: written under a temporary name; the previous copy is renamed aside until the new one is in "
             "place, then removed");
  }
}

// What a run would send, found by the walk a run makes, without reading a
// byte of any file. Files a run would refuse (by their names, or as modified
// too recently for min_age), and folders it could not list, get a line each: a
// run reports them too and goes on. Whether another program has a file open
// for writing shows only when a run opens it.
void report_local_folder(const std::string& local_folder, std::chrono::seconds min_age, Console& out) {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  LocalWalk walk(local_folder_path(local_folder));
  bool walked = false;
  while (auto entry = walk.next()) {
    walked = true;
    throw_if_interrupted();
    const std::string name = printable(utf8(entry->relative));
    if (entry->failure) {
      // The local folder itself, when it could not be listed, has no relative name.
      out.line("Not reachable: " + (entry->relative.empty() ? printable(local_folder) : name) + ": " +
               printable(*entry->failure));
      continue;
    }
    if (entry->type == LocalEntryType::kFolder || is_folder_lock_file(entry->relative)) continue;
    if (!may_be_read_as_file(*entry)) continue;
    try {
      check_sendable(relative_names(*entry));
    } catch (const Failure& failure) {
      out.line("Would not be sent: " + name + ": " + printable(failure.what()));
      continue;
    }
    const auto stamp = regular_file_stamp(*entry->parent, entry->name);
    if (!stamp) continue;  // gone since it was listed
    try {
      check_old_enough(*stamp, min_age, std::filesystem::file_time_type::clock::now());
    } catch (const Failure& failure) {
      out.line("Would not be sent: " + name + ": " + printable(failure.what()));
      continue;
    }
    ++files;
    bytes += stamp->size;
  }
  const std::string folder = printable(local_folder);
  if (!walked && !walk.folder()) {
    out.line("Local folder: " + folder + " does not exist; a run would send nothing");
    return;
  }
  out.line("Local folder: " + folder + ": a run would send " + plural(files, "file", "files") + ", " +
           plural(bytes, "byte", "bytes"));
}

}  // namespace

void check_setup(const SftpConfig& config, Console& out) {
  out.line("Server: " + printable(config.SFTP_HOST) + " port " + std::to_string(config.SFTP_PORT));
  // Where, never what: the source was named when the password was fetched.
  out.line("Password: from " + printable(config.PASSWORD_SOURCE));

  const SshLogin login = ssh_login_for(config);
  const std::string known_hosts = printable(config.KNOWN_HOSTS);
  auto ssh = std::make_unique<Libssh2Connection>(login, [&](const PresentedHostKey& key) {
    out.line("Host key: " + printable(key.type) + " " + key.fingerprint + ", known_hosts line " +
             std::to_string(key.known_hosts_line) + " of " + known_hosts);
  });
  // A user name that holds the password would show it.
  const bool user_shows_password =
      !config.SFTP_PASS.empty() && config.SFTP_USER.find(config.SFTP_PASS) != std::string::npos;
  out.line("Login: " + (user_shows_password ? std::string("accepted") : printable(config.SFTP_USER) + " accepted") +
           " (password)");

  std::unique_ptr<SftpSession> sftp = std::make_unique<SftpClient>(open_sftp_channel(*ssh), sftp_options_for(config));
  ssh->opening_finished();
  const SftpExtensions extensions = sftp->offered_extensions();
  out.line("SFTP: fsync@openssh.com " + offered(extensions.fsync) + ", posix-rename@openssh.com " +
           offered(extensions.posix_rename) + ", limits@openssh.com " + offered(extensions.limits));
  if (report_remote_folder(*sftp, config.REMOTE_FOLDER, out)) report_replacement(*sftp, config.REMOTE_FOLDER, out);
  sftp->close();
  ssh->close();

  report_local_folder(config.LOCAL_FOLDER, std::chrono::seconds(config.MIN_AGE_SECONDS), out);
  out.line("A run would start.");
}

}  // namespace respaldo
