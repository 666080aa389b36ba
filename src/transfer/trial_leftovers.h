// What the check and the name probe make on the server to try it (an empty
// file, a folder renamed, a folder with "Aé" in it) is removed at once; a check
// or a run killed meanwhile leaves it there. Those leftovers are recognised by
// their exact names, ".respaldo-probe-" and 16 hexadecimal digits (a folder
// renamed by the check: and "-renamed"), and removed once they are old enough
// not to be another check's or run's still at work.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "sftp/sftp_session.h"

namespace respaldo {

// Whether `name` is exactly the name of a trial of the program's own.
bool is_trial_name(std::string_view name);

// A trial older than this is nobody's at work any more: a check or a probe
// keeps its trial for a few round trips.
inline constexpr std::chrono::hours kTrialLeftOverAfter{1};

struct RemovedTrial {
  std::string path;  // on the server
  bool folder = false;
};

// Lists `remote_dir` and removes each trial of the program's own in it last
// changed more than kTrialLeftOverAfter before `now`: an empty file (the
// check's), or a folder that is empty or holds only the name probe's folder,
// which is removed first. Nothing else is touched: not a file with bytes in
// it, not a folder with anything else in it (its removal fails), not a link,
// not a name that is only like a trial's, not an entry whose time the server
// does not give. At most kMostTrialsRemoved in one call. Returns what was
// removed, in the listing's order. Throws SftpFailure when the folder cannot
// be listed, Failure when the session fails, Interrupted.
inline constexpr std::size_t kMostTrialsRemoved = 100;
std::vector<RemovedTrial> remove_old_trials(SftpSession& sftp, const std::string& remote_dir,
                                            std::chrono::system_clock::time_point now);

// "the trial folder REMOTE that an earlier check or run left more than an
// hour ago", for a line that says it was removed.
std::string removed_trial_text(const RemovedTrial& trial);

}  // namespace respaldo
