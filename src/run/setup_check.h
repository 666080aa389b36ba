// A look at a setup that changes nothing: whether a run with these settings
// would start, and what it would find. For the person setting respaldo up, who
// must not have to run a real backup, which deletes files, to find out.
#pragma once

#include <cstddef>

#include "base/console.h"
#include "run/config.h"

namespace respaldo {

// What the check found that would keep a run from doing its whole job, each
// named on a line of its own.
struct SetupCheckResult {
  std::size_t problems = 0;
  // Whether a run would get as far as sending: false when a problem ends it
  // before that (another run holds the local folder, the remote folder cannot
  // be had).
  bool run_would_start = true;

  bool passed() const { return problems == 0; }
};

// Looks whether a run could open its log file (log_file), connects, checks the host key, logs in, opens the SFTP session, stats the
// remote folder, tries it (an empty file of its own made exclusively and
// removed at once; a folder of its own made, renamed and removed; where the
// remote folder is missing, a folder of its own made and removed in the
// nearest folder above that stands), closes, walks the local folder, opens
// each file a run would send for reading as a run does, without reading a
// byte, and looks whether a run could take the local folder's lock
// (throw_if_folder_locked), holding it no longer than that look. Says for
// the files present whether it can be told that another program writes them
// and what guards them where it cannot, what a night with failed files exits
// with, and who hears of it (notify_command, which it does not run).
// Uploads, deletes and reads nothing. Writes a short report (English, one
// fact a line) on `out`, each problem on a line of its own and then a last
// line that sums them up; never the password. Throws Failure with the reason
// when it cannot go on (no connection, no login, a broken session).
SetupCheckResult check_setup(const SftpConfig& config, Console& out);

}  // namespace respaldo
