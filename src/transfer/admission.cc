/*
 * Decides whether a local file goes to the server in this run. admit_file opens the file, then
 * checks its names, then its age, and stops at the first check that fails. The checks report by
 * throwing, and admit_file turns HeldBack and Failure into a verdict with its reason. The age is
 * taken from the opened reader's stamp, and that reader is handed on only when the file goes.
 */
#include "transfer/admission.h"

#include <exception>

#include "base/failure.h"
#include "fs/path_text.h"
#include "transfer/remote_names.h"
#include "transfer/remote_path.h"

namespace respaldo {

std::vector<std::string> relative_names(const LocalEntry& entry) {
  std::vector<std::string> names;
  for (const auto& component : entry.relative) names.push_back(utf8(component));
  return names;
}

// `names` must hold at least the file's own name, as back() is read below. With {"photos",
// "a.jpg"}, a problem at index 0 is told as the folder's, one at index 1 as the file's.
void check_sendable(const std::vector<std::string>& names) {
  // The name is the same at every run: nothing but renaming it gets it sent.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string problem = remote_component_problem(names[i]);
    if (problem.empty()) continue;
    if (i + 1 == names.size()) throw Failure(problem + "; the file is never sent until it is renamed");
    throw Failure("its folder " + names[i] + " cannot be sent: " + problem +
                  "; no file in it is sent until the folder is renamed");
  }
  if (const std::string refusal = own_copy_name_refusal(names.back()); !refusal.empty()) {
    throw Failure(refusal + "; the file is never sent until it is renamed");
  }
}

namespace {

// How much too young a file is: "modified 12 s ago", or for a time ahead of
// the clock "modified 5 s in the future by this computer's clock, which counts
// as just modified".
struct TooRecent {
  std::string modified;
  bool ahead = false;
};

// Nothing when the file is at least `min_age` old.
std::optional<TooRecent> too_recent(const LocalStamp& stamp, std::chrono::seconds min_age,
                                    std::filesystem::file_time_type now) {
  // A wait of zero turns the check off altogether, so even a file dated in the future passes.
  if (min_age <= std::chrono::seconds::zero()) return std::nullopt;
  const auto age = now - stamp.modified;
  if (age >= min_age) return std::nullopt;
  if (age < decltype(age)::zero()) {
    // Rounded up, so that 0.3 s ahead reads as 1 s and not 0. Past ages are rounded down instead:
    // 59.7 s against a min_age of 60 s reads "59 s ago", which agrees with "less than".
    const auto ahead = std::chrono::ceil<std::chrono::seconds>(-age);
    return TooRecent{"modified " + std::to_string(ahead.count()) +
                         " s in the future by this computer's clock, which counts as just modified",
                     true};
  }
  return TooRecent{"modified " + std::to_string(std::chrono::floor<std::chrono::seconds>(age).count()) + " s ago"};
}

}  // namespace

void check_old_enough(const LocalStamp& stamp, std::chrono::seconds min_age, std::filesystem::file_time_type now) {
  const auto young = too_recent(stamp, min_age, now);
  if (!young) return;
  throw HeldBack(young->modified + (young->ahead ? ": " : ", ") + "less than min_age (" +
                 std::to_string(min_age.count()) + " s); left for a later run");
}

void check_age(const LocalStamp& stamp, const std::string& writers_unseen, std::chrono::seconds min_age,
               std::chrono::seconds min_age_writers_unseen, std::filesystem::file_time_type now) {
  check_old_enough(stamp, min_age, now);
  // The second wait matters only when it is the longer one. With 10 s and 60 s, a file 30 s old
  // passes the check above and is held back here, unless its writers can be told.
  if (writers_unseen.empty() || min_age_writers_unseen <= min_age) return;
  const auto young = too_recent(stamp, min_age_writers_unseen, now);
  if (!young) return;
  throw HeldBack(young->modified + "; whether another program is writing it cannot be told (" + writers_unseen +
                 "), so it waits until it is " + std::to_string(min_age_writers_unseen.count()) +
                 " s old; left for a later run");
}

Admission admit_file(const LocalEntry& entry, const AdmissionRule& rule, std::filesystem::file_time_type now) {
  // How the open went, when it gave no reader.
  Admission::Verdict not_opened = Admission::Verdict::kNotAFile;
  std::string why;
  // Runs while `admission` is being initialised below, so it leaves the failure in `not_opened`
  // and `why`, to be copied over afterwards. Exceptions of other kinds pass through to the caller.
  const auto open = [&]() -> std::optional<LocalFileReader> {
    try {
      return open_local_file(entry);
    } catch (const HeldBack& held) {
      // Held back at the open: another program was seen writing it.
      not_opened = Admission::Verdict::kHeldBack;
      why = held.what();
    } catch (const Failure& failure) {
      not_opened = Admission::Verdict::kNotOpened;
      why = failure.what();
    }
    return std::nullopt;
  };
  Admission admission{
      .verdict = Admission::Verdict::kNotAFile, .reader = open(), .names = {}, .stamp = {}, .writers_unseen = {},
      .why = {}};
  // kNotAFile doubles as the mark that nothing was thrown.
  if (not_opened != Admission::Verdict::kNotAFile) {
    admission.verdict = not_opened;
    admission.why = why;
    // Empty but set: the question was asked, and a writer was seen.
    if (not_opened == Admission::Verdict::kHeldBack) admission.writers_unseen = "";
    return admission;
  }
  // No reader and no exception: the verdict stays kNotAFile, with no reason given.
  if (!admission.reader) return admission;
  // Taken before the name check, so that a refused file carries the answer too.
  admission.writers_unseen = admission.reader->writers_unseen();
  try {
    admission.names = relative_names(entry);
    check_sendable(admission.names);
  } catch (const Failure& failure) {
    admission.verdict = Admission::Verdict::kRefused;
    admission.why = failure.what();
    admission.reader.reset();
    return admission;
  }
  try {
    // Stored before the age is judged, so that a file held back for its age still has its stamp.
    admission.stamp = admission.reader->stamp();
    check_age(*admission.stamp, *admission.writers_unseen, rule.min_age, rule.min_age_writers_unseen, now);
  } catch (const HeldBack& held) {
    admission.verdict = Admission::Verdict::kHeldBack;
    admission.why = held.what();
    admission.reader.reset();
    return admission;
  } catch (const Failure& failure) {
    admission.verdict = Admission::Verdict::kNotLookedAt;
    admission.why = failure.what();
    admission.reader.reset();
    return admission;
  }
  admission.verdict = Admission::Verdict::kGoes;
  return admission;
}

}  // namespace respaldo
