// The run's settings: one record, filled once at start and never changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sftp/sftp_session.h"

namespace respaldo {

// sessions = "auto": the sessions a run starts with, and the most it opens
// while the copies of large files are bound by the server's channel windows.
constexpr int kSessionsAuto = 0;
constexpr int kAutoSessionsAtStart = 4;
constexpr int kAutoSessionsAtMost = 10;

struct SftpConfig {
  std::string SFTP_HOST;
  std::string SFTP_USER = "tolvane";
  // The settings named no user, so SFTP_USER is the default above: a refused
  // login says so, as a missing user is easily overlooked.
  bool SFTP_USER_IS_DEFAULT = false;
  std::string SFTP_PASS;  // handed to the SSH login and to nothing else
  // Where SFTP_PASS came from, for the check's report: "the settings file
  // FILE", "password_command [...]", "RESPALDO_PASSWORD", "the Credential
  // Manager, target respaldo:USER@HOST:PORT". Never the password itself.
  std::string PASSWORD_SOURCE;
  int SFTP_PORT = 223;
  std::string LOCAL_FOLDER = "C:/Tolvane/Respaldo/Actual";
  std::string REMOTE_FOLDER;
  // The server's known host keys, an OpenSSH known_hosts file.
  std::string KNOWN_HOSTS;
  // Have the server flush each copy to its disk before the close, where it can.
  bool FSYNC = true;
  // What a copy is checked for before it counts as the file's: its size, its
  // content (by the server's digests, or read back), or its content where
  // the server answers for digests and its size elsewhere.
  VerifyMode VERIFY = VerifyMode::kAuto;
  // The longest the server may stay silent while it is waited for, in whole
  // seconds; keepalives, the limit of a single SFTP request and the closing
  // follow from it.
  int TIMEOUT_SECONDS = 60;
  // How often a run opens the connection again after it failed once open (a
  // reset, a cut, the server's silence, the server's end), going on with the
  // files not yet verified; 0 ends the run at the first such failure.
  int RETRIES = 2;
  // Files whose requests may be on their way to the server at once; 1 sends
  // strictly one file after another.
  int FILES_IN_FLIGHT = 64;
  // SFTP sessions opened on the one SSH connection, each a channel with its
  // own sftp-server on the server, over which the files in flight are spread;
  // a server that grants fewer leaves the run with those it granted. 1 is a
  // single session. kSessionsAuto ("auto", the default): the run starts with
  // kAutoSessionsAtStart and opens more, up to kAutoSessionsAtMost, while the
  // copies of large files are bound by the server's channel windows.
  int SESSIONS = kSessionsAuto;
  // The most file data a run sends per second, all sessions together; 0 for
  // no limit.
  std::uint64_t MAX_RATE = 0;
  // A file modified less than this many whole seconds before the run reaches
  // it is left for a later run (a job may still be filling it); 0 sends every
  // file.
  int MIN_AGE_SECONDS = 0;
  // The same for a file of which it cannot be told whether another program
  // has it open for writing (Linux: no lease on another account's file without
  // CAP_LEASE, or a file system without leases): its age is then the only
  // guard. MIN_AGE_SECONDS when the settings give min_age, 0 included.
  int MIN_AGE_WRITERS_UNSEEN_SECONDS = 300;
  // The exit status of a run that reached its end while a file's upload or a
  // clean-up entry failed, or the local folder was missing; 0 leaves those
  // runs at 0, as complete ones are. For a scheduler that reports only the
  // status.
  int FAILED_FILES_EXIT_STATUS = 0;
  // Run, without a shell, at the end of a run that had a failure, with the
  // run's outcome in its environment (see run/notice.h); empty for none.
  std::vector<std::string> NOTIFY_COMMAND;
  // The file each run appends its record to (start, every file, end), UTF-8;
  // empty for none.
  std::string LOG_FILE;
  // A log larger than this when a run starts is renamed LOG_FILE.1 (the one
  // older log kept) and a new one begun.
  std::uint64_t LOG_FILE_MAX_BYTES = 10 * 1024 * 1024;
  // Whether a large copy that a cut run left goes on where it stopped, and
  // where the records that allow it are kept: empty for the per-user state
  // folder ($XDG_STATE_HOME/respaldo, ~/.local/state/respaldo,
  // %LOCALAPPDATA%\respaldo).
  bool RESUME = true;
  std::string STATE_FOLDER;
};

}  // namespace respaldo
