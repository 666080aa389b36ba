/*
 * Tells a command from the settings how a run ended, and tells the caller whether that command
 * succeeded. The run's outcome becomes a list of environment variables, one of them a one-line
 * summary, and the command runs with these under a time limit. However it ends, the caller gets a
 * success flag and a sentence that names the command by its program alone. A Failure met while
 * running it comes back in that same form, not as an exception.
 */
#include "run/notice.h"

#include <chrono>

#include "base/failure.h"
#include "base/printable.h"
#include "base/run_command.h"
#include "run/command_text.h"

namespace respaldo {

std::vector<std::pair<std::string, std::string>> notice_environment(const RunOutcome& outcome) {
  const RunCounts& counts = outcome.counts;
  // With status 2, 3 files sent, 1 not sent and the other counts 0, this gives "exit status 2;
  // files: 3 sent, 1 not sent, 0 held back, 0 deleted, 0 not deleted" after the run and server.
  std::string summary = "respaldo run " + outcome.run_id + " (" + printable(outcome.server) + "): exit status " +
                        std::to_string(outcome.exit_status) + "; files: " + std::to_string(counts.files_sent) +
                        " sent, " + std::to_string(counts.files_not_sent) + " not sent, " +
                        std::to_string(counts.files_held_back) + " held back, " +
                        std::to_string(counts.files_deleted) + " deleted, " +
                        std::to_string(counts.entries_not_deleted) + " not deleted";
  // Without a first failure the summary stops at the counts, but RESPALDO_FIRST_FAILURE stays in
  // the list with an empty value.
  if (!outcome.first_failure.empty()) summary += "; first failure: " + outcome.first_failure;
  // Every value printable: a name may hold a line end, which a mail header
  // made from it must not get.
  return {
      {"RESPALDO_STATUS", std::to_string(outcome.exit_status)},
      {"RESPALDO_RUN_ID", outcome.run_id},
      {"RESPALDO_FILES_SENT", std::to_string(counts.files_sent)},
      {"RESPALDO_FILES_NOT_SENT", std::to_string(counts.files_not_sent)},
      {"RESPALDO_FILES_HELD_BACK", std::to_string(counts.files_held_back)},
      {"RESPALDO_FILES_DELETED", std::to_string(counts.files_deleted)},
      {"RESPALDO_FILES_NOT_DELETED", std::to_string(counts.entries_not_deleted)},
      {"RESPALDO_FIRST_FAILURE", outcome.first_failure},
      {"RESPALDO_LOG_FILE", printable(outcome.log_file)},
      {"RESPALDO_SERVER", printable(outcome.server)},
      {"RESPALDO_LOCAL_FOLDER", printable(outcome.local_folder)},
      {"RESPALDO_SUMMARY", summary},
  };
}

NoticeSent send_notice(const std::vector<std::string>& command, int timeout_seconds, const RunOutcome& outcome) {
  const std::string name = named_command("notify_command", command);
  CommandEnvironment environment;
  environment.set = notice_environment(outcome);
  // It may have come to this program that way; it goes no further.
  environment.removed = {"RESPALDO_PASSWORD"};
  CommandOutcome ended;
  try {
    ended = run_command(command, std::chrono::seconds(timeout_seconds), environment);
  } catch (const Failure& failure) {
    // Only a Failure becomes a result; an exception of another type leaves this call.
    return {false, name + " " + failure.what()};
  }
  switch (ended.end) {
    case CommandOutcome::End::kExited:
      // Success is status 0 alone, though the text is filled in either way.
      return {ended.code == 0, name + " ended with " + exit_status_text(ended.code)};
    case CommandOutcome::End::kSignalled:
      return {false, name + " was ended by signal " + std::to_string(ended.code)};
    case CommandOutcome::End::kTimedOut:
      return {false, name + " did not end within " + std::to_string(timeout_seconds) +
                         " s (the timeout setting); it was stopped"};
    // Leaves the switch for the return below it, which also answers for an end that no case names.
    case CommandOutcome::End::kOutputTooLarge:
      break;
  }
  return {false, name + " printed too much"};
}

}  // namespace respaldo
