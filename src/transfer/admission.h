// Which files a run sends, and why not the others: the one rule the upload
// applies and --check reports by. A file goes when it can be opened as a
// regular file to be read (open_local_file: no other program writes it, where
// that can be told), every name on its way can become one remote name, and it
// is old enough (min_age, and the longer wait for a file whose writers cannot
// be told). Checked in that order, which is a run's.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fs/file_reader.h"
#include "fs/local_walk.h"

namespace respaldo {

struct AdmissionRule {
  // See UploadOptions::min_age and min_age_writers_unseen.
  std::chrono::seconds min_age{0};
  std::chrono::seconds min_age_writers_unseen{0};
};

struct Admission {
  enum class Verdict {
    kNotAFile,   // not a regular file, or gone since it was listed: no line
    kGoes,       // `reader`, `names` and `stamp` are set
    kHeldBack,   // left for a later run, no failure (`why`)
    kNotOpened,  // it could not be opened to be read (`why`)
    kRefused,    // its name, or a folder's on its way, cannot be sent (`why`)
    kNotLookedAt,  // opened, but its size and time could not be read (`why`)
  };
  Verdict verdict = Verdict::kNotAFile;
  std::optional<LocalFileReader> reader;
  std::vector<std::string> names;  // once opened: relative_names(entry)
  std::optional<LocalStamp> stamp;  // once looked at, held back for its age too
  // Why it cannot be told whether another program writes it (empty: it can),
  // once that was asked: set for kGoes, for kRefused and for kHeldBack.
  std::optional<std::string> writers_unseen;
  std::string why;
};

// Judges a file the walk found (a folder, a folder that could not be listed,
// and the folder's lock file are the caller's) as a run would at `now`.
Admission admit_file(const LocalEntry& entry, const AdmissionRule& rule, std::filesystem::file_time_type now);

// The file's place below the local folder, one name per folder and its own
// name last, each to be carried whole into the remote path.
std::vector<std::string> relative_names(const LocalEntry& entry);

// Throws when a name on the file's way cannot become exactly one remote
// component, or when the file could take the place of another file's
// temporary copy: such a file is not sent.
void check_sendable(const std::vector<std::string>& names);

// Throws HeldBack when a file of this stamp was modified less than `min_age`
// before `now`: such a file is not sent yet. A modification time in the future
// counts as just modified (a clock set wrong must not let a file through
// early).
void check_old_enough(const LocalStamp& stamp, std::chrono::seconds min_age, std::filesystem::file_time_type now);

// check_old_enough with `min_age`, and with `min_age_writers_unseen` too for
// a file of which it cannot be told whether another program writes it
// (`writers_unseen` says why, as LocalFileReader::writers_unseen does; empty
// when it can be). See UploadOptions.
void check_age(const LocalStamp& stamp, const std::string& writers_unseen, std::chrono::seconds min_age,
               std::chrono::seconds min_age_writers_unseen, std::filesystem::file_time_type now);

}  // namespace respaldo
