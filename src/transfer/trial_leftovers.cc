/*
 * Clears one remote folder of the entries that earlier trials left there. Entries are picked by
 * the form of their name, then by age, and last by type; a folder goes by rmdir, which the server
 * refuses while anything is in it. A removal that fails leaves its entry in place and the loop
 * goes on, while a failure of the listing reaches the caller.
 */
#include "transfer/trial_leftovers.h"

#include "transfer/name_probe.h"
#include "transfer/remote_path.h"

namespace respaldo {
namespace {

constexpr std::string_view kRenamed = "-renamed";
constexpr std::size_t kTagDigits = 16;

bool is_hex_tag(std::string_view text) {
  if (text.size() != kTagDigits) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool is_trial_name(std::string_view name) {
  if (name.substr(0, kProbePrefix.size()) != kProbePrefix) return false;
  name.remove_prefix(kProbePrefix.size());
  // The length is compared first because substr throws when its start lies past the end of the
  // name. With the prefix off, a renamed trial has 16 + 8 = 24 characters.
  if (name.size() == kTagDigits + kRenamed.size() && name.substr(kTagDigits) == kRenamed) {
    name.remove_suffix(kRenamed.size());
  }
  return is_hex_tag(name);
}

std::vector<RemovedTrial> remove_old_trials(SftpSession& sftp, const std::string& remote_dir,
                                            std::chrono::system_clock::time_point now) {
  // In whole seconds since the epoch, to compare with the times in the listing.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          (now - kTrialLeftOverAfter).time_since_epoch())
                          .count();
  std::vector<RemovedTrial> removed;
  const std::vector<RemoteEntry> trials =
      sftp.list(remote_dir, [](const std::string& name) { return is_trial_name(name); });
  for (const RemoteEntry& trial : trials) {
    // Counts removals that succeeded, so entries that could not be removed do not use up the
    // limit.
    if (removed.size() == kMostTrialsRemoved) break;
    const RemoteAttributes& seen = trial.attributes;
    // An entry without a modification time stays, as its age is unknown; so does one exactly at
    // the limit.
    if (!seen.modified || *seen.modified >= before) continue;
    const std::string path = remote_join_names(remote_dir, {trial.name});
    try {
      if (seen.type == RemoteType::kFolder) {
        // The name probe's own folder first, if it is there; the trial's
        // removal then fails unless nothing else is in it.
        try {
          sftp.rmdir(remote_join_names(path, {std::string(kProbedName)}));
        } catch (const SftpFailure&) {
        }
        sftp.rmdir(path);
        // Noted only once rmdir has returned, so the result names nothing that is still there.
        removed.push_back({path, true});
      } else if (seen.type == RemoteType::kFile && seen.size == std::uint64_t{0} &&
                 trial.name.size() == kProbePrefix.size() + kTagDigits) {
        // Only a file listed with size zero, and without the "-renamed" ending, gets here.
        sftp.remove(path);
        removed.push_back({path, false});
      }
    } catch (const SftpFailure&) {
      // Not empty, or not ours to remove: it stays.
    }
  }
  return removed;
}

std::string removed_trial_text(const RemovedTrial& trial) {
  return std::string(trial.folder ? "the trial folder " : "the trial file ") + trial.path +
         " that an earlier check or run left more than an hour ago";
}

}  // namespace respaldo
