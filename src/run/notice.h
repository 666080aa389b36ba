// A notice of a night that went wrong: notify_command, run at the end of a run
// that had a failure, whatever it was (a file that failed, the server that
// could not be reached, a login refused, a host key that changed), so that
// someone hears of it even where nobody reads the exit status or the log.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "run/run_tally.h"

namespace respaldo {

// What the notice says of a run.
struct RunOutcome {
  int exit_status = 0;
  std::string run_id;
  RunCounts counts;
  std::string first_failure;  // printable; as the log says it
  std::string log_file;       // empty when no log is kept
  std::string server;         // USER@HOST:PORT
  std::string local_folder;
};

// The variables notify_command finds the outcome in (RESPALDO_STATUS,
// RESPALDO_RUN_ID, RESPALDO_FILES_SENT, RESPALDO_FILES_NOT_SENT,
// RESPALDO_FILES_HELD_BACK, RESPALDO_FILES_DELETED, RESPALDO_FILES_NOT_DELETED,
// RESPALDO_FIRST_FAILURE, RESPALDO_LOG_FILE, RESPALDO_SERVER,
// RESPALDO_LOCAL_FOLDER, and RESPALDO_SUMMARY, all of it on one line). Never
// the password: no value is made from it.
std::vector<std::pair<std::string, std::string>> notice_environment(const RunOutcome& outcome);

// Runs `command` without a shell, with notice_environment in its environment
// and without RESPALDO_PASSWORD, its standard input and output on the null
// device and its error stream this program's, for at most `timeout_seconds`.
// Returns what became of it, one line for the log ("notify_command [...]
// ended with exit status 0", "... did not end within 60 s; it was stopped",
// "... cannot start it: ..."), and whether it succeeded. Its failure changes
// nothing else. Throws Interrupted when the user interrupts it (it is
// stopped).
struct NoticeSent {
  bool succeeded = false;
  std::string outcome;
};
NoticeSent send_notice(const std::vector<std::string>& command, int timeout_seconds, const RunOutcome& outcome);

}  // namespace respaldo
