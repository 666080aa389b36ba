/*
 * Adds up a run's events and keeps the text of its first failure, handing each observer call on to
 * next_ with its arguments unchanged. Failures of files, deletions, the local folder and the run
 * itself meet in failed(), so their order of arrival decides which text is kept. next_ is a plain
 * pointer, not owned here: it must outlive the calls.
 */
#include "run/run_tally.h"

#include "base/printable.h"

namespace respaldo {

void RunTally::failed(const std::string& text) {
  // An empty text means no failure yet; after "not sent a: x", a later "not deleted b: y" is
  // dropped.
  if (first_failure_.empty()) first_failure_ = printable(text);
}

void RunTally::file_sent(const std::string& relative, std::uint64_t size, const SentCheck& how) {
  ++counts_.files_sent;
  if (next_ != nullptr) next_->file_sent(relative, size, how);
}

void RunTally::file_failed(const std::string& relative, std::optional<std::uint64_t> size,
                           const std::string& reason) {
  ++counts_.files_not_sent;
  failed("not sent " + relative + ": " + reason);
  if (next_ != nullptr) next_->file_failed(relative, size, reason);
}

void RunTally::file_held_back(const std::string& relative, std::optional<std::uint64_t> size,
                              const std::string& reason) {
  ++counts_.files_held_back;
  if (next_ != nullptr) next_->file_held_back(relative, size, reason);
}

void RunTally::file_deleted(const std::string& relative, std::uint64_t size) {
  ++counts_.files_deleted;
  if (next_ != nullptr) next_->file_deleted(relative, size);
}

void RunTally::file_kept(const std::string& relative) {
  if (next_ != nullptr) next_->file_kept(relative);
}

void RunTally::deletion_failed(const std::string& relative, std::optional<std::uint64_t> size,
                               const std::string& reason) {
  ++counts_.entries_not_deleted;
  failed("not deleted " + relative + ": " + reason);
  if (next_ != nullptr) next_->deletion_failed(relative, size, reason);
}

void RunTally::deletion_held_back(const std::string& relative, std::uint64_t size, const std::string& reason) {
  // Shares its counter with file_held_back: one file held by each gives 2.
  ++counts_.files_held_back;
  if (next_ != nullptr) next_->deletion_held_back(relative, size, reason);
}

void RunTally::local_folder_missing(const std::string& folder) {
  // Raises no count, so first_failure() can be set while every count is 0.
  failed("the local folder " + folder + " is not there: nothing sent");
  if (next_ != nullptr) next_->local_folder_missing(folder);
}

void RunTally::resume_off(const std::string& why) {
  if (next_ != nullptr) next_->resume_off(why);
}

void RunTally::trial_removed(const std::string& text) {
  if (next_ != nullptr) next_->trial_removed(text);
}

void RunTally::connection(int number, const std::string& what) {
  if (next_ != nullptr) next_->connection(number, what);
}

// Not passed on: RunObserver has no such call, so a log must be told separately.
void RunTally::run_failed(const std::string& description) { failed(description); }

}  // namespace respaldo
