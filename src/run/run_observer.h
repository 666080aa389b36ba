// What a run tells those who keep its record (the log file, the tally for a
// notice): every file sent, held back, failed and deleted, as the upload and
// the clean-up tell it, and a local folder that was not there.
#pragma once

#include <string>

#include "cleanup/delete_local_files.h"
#include "transfer/upload_directory.h"

namespace respaldo {

class RunObserver : public UploadObserver, public CleanUpObserver {
 public:
  // The local folder was not there when the run locked it: nothing is sent.
  virtual void local_folder_missing(const std::string& folder) = 0;
  // Why a large copy cut off in this run would start over in the next.
  virtual void resume_off(const std::string& why) = 0;
  // "removed the trial folder ... that an earlier check or run left ...".
  virtual void trial_removed(const std::string& text) = 0;
  // A run that lost its connection names each of them, by its number (1 for
  // the first): "opened", "closed", or why it was lost and what the run does
  // about that.
  virtual void connection(int number, const std::string& what) = 0;
};

}  // namespace respaldo
