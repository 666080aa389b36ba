// One backup run: open the connection, upload, report the total, close, clean up.
#pragma once

#include <functional>
#include <memory>

#include "base/console.h"
#include "run/config.h"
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

// What the SSH layer needs of the settings to connect and log in.
SshLogin ssh_login_for(const SftpConfig& config);

// What the SFTP session needs of the settings.
SftpOptions sftp_options_for(const SftpConfig& config);

using ConnectionOpener = std::function<SftpConnection(const SftpConfig&)>;

// Points where tests step into a run.
struct RunHooks {
  // After both closes, before the clean-up's gate.
  std::function<void()> after_closing;
};

// Performs one run. It first locks the local folder (FolderLock) and holds it
// to the end: while another run holds it, this one ends at once with Failure
// "another run is using <folder>", before anything is opened. The upload and
// the clean-up work on the folder it locked; a folder that was missing then
// sends and deletes nothing, even if it appears meanwhile. Per-file and
// clean-up failures are reported on `out` and leave the run to its end;
// anything else, and the user's interruption, leaves this call, after the
// session and the connection were closed when the failure came after the
// opening. Nothing local is deleted unless the upload, the total line and both
// closes completed.
void main(const SftpConfig& config, Console& out, const ConnectionOpener& open = get_sftp_connection,
          const RunHooks& hooks = {});

}  // namespace respaldo
