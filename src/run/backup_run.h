// One backup run: open the connection, upload, report the total, close, clean up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/console.h"
#include "base/failure.h"
#include "run/config.h"
#include "run/run_observer.h"
#include "sftp/sftp_client.h"
#include "sftp/sftp_session.h"
#include "ssh/libssh2_connection.h"
#include "ssh/ssh_connection.h"

namespace respaldo {

// What the opening hands to the run. The session is declared last so that it is
// destroyed before the connection it lives on.
struct SftpConnection {
  std::unique_ptr<SshConnection> ssh;
  std::unique_ptr<SftpSession> sftp;
};

// Opens the SSH connection and the SFTP session over it. Catches nothing and
// closes nothing: whatever fails reaches the caller.
SftpConnection get_sftp_connection(const SftpConfig& config);

// The SFTP sessions of a run on `ssh`: as many as the settings ask for and the
// server grants, at least one (a server that refuses the first fails the
// opening), in a pool (one session is a pool of one), which opens the
// further ones once the run has work for them, or at once when
// `all_now`. `granted` counts those open on return.
struct OpenedSessions {
  std::unique_ptr<SftpSession> sftp;
  int granted = 0;
  // The link's round trip as the opening saw it, and the first channel's
  // window (0 when unknown): what "auto" sessions go by.
  std::optional<Clock::duration> round_trip;
  std::uint64_t window = 0;
};
// `ask_for_digests`: ask whether the server hashes copies even where
// `verify` has no use for it.
OpenedSessions open_sftp_sessions(Libssh2Connection& ssh, const SftpConfig& config, bool all_now = false,
                                  bool ask_for_digests = false);

// What the SSH layer needs of the settings to connect and log in.
SshLogin ssh_login_for(const SftpConfig& config);

// What the SFTP session needs of the settings.
SftpOptions sftp_options_for(const SftpConfig& config);

// Where a run keeps the records that let a large copy a cut run left go on
// where it stopped: `folder`, or when empty none, and `why_none` says why
// (resume = false, no folder known, the folder inside the local folder, whose
// every file is sent and deleted, or a folder that is there but another
// account's, or that others may change, or that cannot be opened: then
// `folder_is_wrong` too). A folder that is not there yet is made by the first
// record a run writes.
struct ResumeStateFolder {
  std::filesystem::path folder;
  std::string why_none;
  bool folder_is_wrong = false;
};
ResumeStateFolder resume_state_folder(const SftpConfig& config);

// How the state folder's records name the server and account of `config`:
// "user@host:port".
std::string state_server_name(const SftpConfig& config);

// Why the state folder `folder` is not used, from the failure that opening it
// met (an UntrustedFolder names the owner or who else may change it, and the
// fix).
std::string state_folder_refusal(const std::filesystem::path& folder, const Failure& failure);

using ConnectionOpener = std::function<SftpConnection(const SftpConfig&)>;

// Points where tests step into a run.
struct RunHooks {
  // After both closes, before the clean-up's gate.
  std::function<void()> after_closing;
  // The wait before a lost connection is opened again; none: a sleep that
  // the user's interruption ends (Interrupted).
  std::function<void(std::chrono::seconds)> pause;
  // What the run says on the error stream as it goes on past a lost
  // connection; none: written there as "respaldo: TEXT".
  std::function<void(const std::string&)> notice;
};

// How long a run waits before it opens a lost connection again the
// `attempt`-th time (1 for the first): 30 s, then 2 min each.
std::chrono::seconds wait_before_reconnecting(int attempt);
// "30 s", "2 min".
std::string wait_text(std::chrono::seconds wait);

// What a run that reached its end leaves behind, for the exit status: the
// failures it reported on its lines and went on after.
struct RunSummary {
  std::size_t files_failed = 0;    // "✗ Error ..." lines of the upload: files and folders
  std::size_t cleanup_failed = 0;  // "✗ Error borrando ..." lines of the clean-up
  bool local_folder_missing = false;

  bool any_failure() const { return files_failed > 0 || cleanup_failed > 0 || local_folder_missing; }
};

// Performs one run. It first locks the local folder (FolderLock) and holds it
// to the end: while another run holds it, this one ends at once with Failure
// "another run is using <folder>", before anything is opened. The upload and
// the clean-up work on the folder it locked; a folder that was missing then
// sends and deletes nothing, even if it appears meanwhile. Per-file and
// clean-up failures are reported on `out` and leave the run to its end;
// anything else, and the user's interruption, leaves this call, after the
// session and the connection were closed when the failure came after the
// opening.
//
// A connection that fails once open (its session lost, see
// SftpSession::lost()) is opened again, up to `config.RETRIES` times, after
// wait_before_reconnecting() (hooks.pause); the upload goes on over it with
// every file not yet verified (UploadOverSessions). An opening again that fails
// uses up a try too, unless the server's host key or the login was refused
// (AccessRefused), which ends the run at once. Once the tries are spent, the
// last connection's failure ends the run as with no tries at all.
//
// Nothing local is deleted unless the upload, the total line and both closes
// of the last connection completed. Returns what failed along the way of a
// run that reached its end. `observer` (the log), when given, is told of every
// file sent, held back, failed and deleted, and of each connection of a run
// that lost one.
RunSummary main(const SftpConfig& config, Console& out, const ConnectionOpener& open = get_sftp_connection,
          const RunHooks& hooks = {}, RunObserver* observer = nullptr);

}  // namespace respaldo
