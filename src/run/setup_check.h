// A look at a setup that changes nothing: whether a run with these settings
// would start, and what it would find. For the person setting respaldo up, who
// must not have to run a real backup, which deletes files, to find out.
#pragma once

#include "base/console.h"
#include "run/config.h"

namespace respaldo {

// Connects, checks the host key, logs in, opens the SFTP session, stats the
// remote folder, closes, and walks the local folder. Creates, opens for
// reading, deletes and locks nothing, here or on the server. Writes a short
// report (English, one fact a line) on `out`; never the password. Throws
// Failure with the reason when a run would not start.
void check_setup(const SftpConfig& config, Console& out);

}  // namespace respaldo
