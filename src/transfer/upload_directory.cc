#include "transfer/upload_directory.h"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/failure.h"
#include "base/interrupt.h"
#include "base/printable.h"
#include "fs/folder_lock.h"
#include "transfer/copy_replacement.h"
#include "transfer/name_clashes.h"
#include "transfer/remote_directory.h"
#include "transfer/remote_names.h"
#include "transfer/remote_path.h"
#include "transfer/resume_records.h"
#include "transfer/upload_progress.h"

namespace respaldo {

std::vector<std::string> relative_names(const LocalEntry& entry) {
  std::vector<std::string> names;
  for (const auto& component : entry.relative) names.push_back(utf8(component));
  return names;
}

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
  if (min_age <= std::chrono::seconds::zero()) return std::nullopt;
  const auto age = now - stamp.modified;
  if (age >= min_age) return std::nullopt;
  if (age < decltype(age)::zero()) {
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
  if (writers_unseen.empty() || min_age_writers_unseen <= min_age) return;
  const auto young = too_recent(stamp, min_age_writers_unseen, now);
  if (!young) return;
  throw HeldBack(young->modified + "; whether another program is writing it cannot be told (" + writers_unseen +
                 "), so it waits until it is " + std::to_string(min_age_writers_unseen.count()) +
                 " s old; left for a later run");
}

std::size_t files_in_flight_for(const SftpSession& sftp, std::size_t wanted) {
  std::size_t most = std::max<std::size_t>(wanted, 1);
  const std::uint64_t server_limit = sftp.offered_extensions().open_handles_limit;
  if (server_limit > 0 && server_limit < most) most = static_cast<std::size_t>(server_limit);
  return most;
}

namespace {

// Lines of finished entries held back behind a file still on its way, beyond
// the files in flight themselves: the walk pauses rather than let them pile up.
constexpr std::size_t kLinesHeldBackAtMost = 1024;

// The entry's place below the local folder with "/" between the names, on
// every platform: for the observer's record.
std::string relative_text(const LocalEntry& entry) {
  std::string text;
  for (const auto& component : entry.relative) {
    if (!text.empty()) text += '/';
    text += utf8(component);
  }
  return text;
}

std::string description(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& caught) {
    return caught.what();
  } catch (...) {
    return "unknown failure";
  }
}

// One entry of the walk that gets a line: a file on its way or done, or a
// folder that could not be listed.
struct Turn {
  // Where a file stands, in the order it goes through them; any of them may
  // end early in kSettled with a failure.
  enum class Phase {
    kCheckingName,    // waits until the server has shown it tells its name apart
    kMakingFolder,    // waits for its remote folder
    kSending,         // the upload: open, writes, flush, close, stat of the copy
    kReplacing,       // checked; the complete copy goes over the previous one
    kSettled,         // verified or not: only its line is left to print
  };
  enum class Result { kVerified, kSizeDiffers, kFailed, kHeldBack };
  std::uint64_t number = 0;  // in walk order
  std::string name;          // printable
  std::string relative;      // for the observer
  Phase phase = Phase::kCheckingName;
  Result result = Result::kFailed;  // once settled
  std::string failure;  // of kFailed and kHeldBack, as the failing operation said it
  LocalPathText local_path;
  std::optional<LocalFileReader> reader;
  std::string remote_path;
  std::string written_path;
  // Written under a temporary name and put in place once checked; otherwise
  // written in place (on a server that renames nothing).
  bool replace_when_checked = false;
  CopyNames names;
  LocalStamp before;
  LocalStamp after;
  std::optional<std::uint64_t> remote_size;  // the server's, once the copy was examined
  SentCheck how;                             // how the copy was found to be the file's
  std::uint64_t bytes_read = 0;
  // Its bytes are being read to be sent: sent, and not all read yet.
  bool reading = false;
  bool sent_again_after_refused_open = false;
};

class FolderUpload {
 public:
  FolderUpload(SftpSession& sftp, std::string remote_dir, Console& out, std::size_t files_in_flight,
               const UploadOptions& options)
      : sftp_(sftp),
        remote_dir_(std::move(remote_dir)),
        out_(out),
        observer_(options.observer),
        files_in_flight_(files_in_flight),
        min_age_(options.min_age),
        min_age_writers_unseen_(options.min_age_writers_unseen),
        resume_(options.resume),
        flush_every_(options.flush_every),
        check_seed_(options.check_seed),
        verify_(options.verify),
        folders_(sftp),
        clashes_(sftp, folders_, remote_dir_),
        flushed_(options.fsync && sftp.offered_extensions().fsync) {}

  // Whatever leaves early leaves requests behind whose callbacks point here.
  ~FolderUpload() {
    if (sftp_.outstanding() > 0) sftp_.abandon_requests();
  }

  VerifiedList run(LocalWalk& walk) {
    bool walked = false;
    for (;;) {
      while (!waiting_for_room_.empty() && on_their_way() < files_in_flight_) {
        Turn* file = waiting_for_room_.front();
        waiting_for_room_.pop_front();
        send(*file);
      }
      while (!walked && in_flight_ < files_in_flight_ && turns_.size() < files_in_flight_ + kLinesHeldBackAtMost) {
        throw_if_interrupted();
        std::optional<LocalEntry> entry = walk.next();
        if (!entry) {
          walked = true;
          progress_.all_files_seen(files_seen_);
          break;
        }
        admit(*entry);
      }
      print_finished();
      if (turns_.empty() && walked) break;
      if (in_flight_ == 0) continue;
      if (sftp_.outstanding() == 0) throw Failure("the SFTP session lost track of the files on their way");
      show_activity();
      sftp_.wait_for_answers();
    }
    // What settled files left on their way (the removal of an aside copy)
    // ends before the session is let go of. Each round ends at least one.
    while (sftp_.outstanding() > 0) sftp_.wait_for_answers();
    VerifiedList uploaded;
    for (auto& [number, file] : verified_) uploaded.push_back(std::move(file));
    return uploaded;
  }

 private:
  void admit(const LocalEntry& entry) {
    auto turn = std::make_unique<Turn>();
    turn->number = next_number_++;
    turn->name = printable(utf8(entry.name));
    if (observer_ != nullptr) turn->relative = relative_text(entry);
    if (entry.failure) {
      // A folder whose files cannot be reached: they are not sent, and the
      // run must not look complete.
      turn->phase = Turn::Phase::kSettled;
      turn->result = Turn::Result::kFailed;
      turn->failure = *entry.failure;
      turns_.push_back(std::move(turn));
      return;
    }
    if (entry.type == LocalEntryType::kFolder) return clashes_.add_folder(entry);
    if (is_folder_lock_file(entry.relative)) return;

    std::string remote_item_dir;
    try {
      // Opened through the folder the walk listed it in, so that what is sent
      // is the file that is in the local folder, whatever is swapped meanwhile.
      std::optional<LocalFileReader> opened = open_local_file(entry);
      if (!opened) return;  // not a regular file, or gone since it was listed
      turn->reader.emplace(std::move(*opened));
      const std::vector<std::string> names = relative_names(entry);
      check_sendable(names);
      turn->remote_path = remote_join_names(remote_dir_, names);
      remote_item_dir = remote_parent(turn->remote_path);
      // The copy is written under a temporary name and replaces the previous
      // copy only once it is complete and checked: a run that breaks off
      // halfway leaves the previous copy whole.
      turn->replace_when_checked = !renames_refused_;
      turn->names = CopyNames{remote_join_names(remote_item_dir, {temporary_remote_name(names.back())}),
                              turn->remote_path,
                              remote_join_names(remote_item_dir, {aside_remote_name(names.back())})};
      turn->written_path = turn->replace_when_checked ? turn->names.temporary : turn->remote_path;
      // Read before the transfer too: a file rewritten while it is sent may end
      // with its old size, but not with its old modification time as well.
      turn->before = turn->reader->stamp();
      check_age(turn->before, turn->reader->writers_unseen(), min_age_, min_age_writers_unseen_,
                std::filesystem::file_time_type::clock::now());
      turn->local_path = entry.path.native();
    } catch (const std::exception& failure) {
      turn->phase = Turn::Phase::kSettled;
      turn->result = dynamic_cast<const HeldBack*>(&failure) != nullptr ? Turn::Result::kHeldBack
                                                                         : Turn::Result::kFailed;
      turn->failure = failure.what();
      turn->reader.reset();
      turns_.push_back(std::move(turn));
      ++files_seen_;
      progress_.file_done();
      return;
    }

    Turn* file = turn.get();
    ++files_seen_;
    if (progress_.enabled()) {
      file->reader->on_each_read([this, file](std::size_t bytes) {
        file->bytes_read += bytes;
        // A read that finds nothing more is the end, even of a file that
        // shrank since it was listed.
        if (bytes == 0 || file->bytes_read >= file->before.size) set_reading(*file, false);
        progress_.add(bytes, file->number == shown_number_);
        show_activity();
      });
    }
    turns_.push_back(std::move(turn));
    ++in_flight_;
    // A file whose name the server may take as that of another file in its
    // folder goes only once the server has shown that it tells them apart.
    clashes_.add_file(entry, [this, file, remote_item_dir](const std::string& refusal) {
      if (!refusal.empty()) return fail(*file, std::make_exception_ptr(Failure(refusal)));
      file->phase = Turn::Phase::kMakingFolder;
      folders_.ensure(remote_item_dir, [this, file](std::exception_ptr failure) {
        if (failure) return fail(*file, failure);
        send(*file);
      });
    });
  }

  // Files in flight that are not waiting for room.
  std::size_t on_their_way() const { return in_flight_ - waiting_for_room_.size(); }

  void send(Turn& file) {
    file.phase = Turn::Phase::kSending;
    set_reading(file, true);
    // The temporary copy is made afresh: a link someone put at its name is
    // never followed.
    UploadPlan plan;
    plan.verify = verify_;
    if (resume_ == nullptr || !file.replace_when_checked) {
      plan.mode = file.replace_when_checked ? CreateMode::kCreateNew : CreateMode::kCreateOrReplace;
      sftp_.start_planned_upload(*file.reader, file.written_path, std::move(plan),
                                 [this, &file](const SftpOutcome& outcome) { uploaded(file, outcome); });
      return;
    }
    // Or goes on from a part a cut run left of this very file version, once
    // the server showed it holds this file's first bytes.
    plan.mode = CreateMode::kCreateNew;
    plan.flush_every = flush_every_;
    if (const auto flushed = resume_->flushed_length(file.written_path, file.before)) {
      plan.continue_at = *flushed;
      plan.check = ranges_to_check(*flushed, check_seed_for(check_seed_, file.written_path));
    } else {
      // A record of another version of the file is of no use any more.
      resume_->forget(file.written_path);
    }
    plan.on_flushed = [this, &file](std::uint64_t length) {
      try {
        resume_->record(file.written_path, file.before, length);
      } catch (const std::exception&) {
        // Without its record a cut copy starts over next time: slower, never wrong.
      }
    };
    sftp_.start_planned_upload(*file.reader, file.written_path, std::move(plan),
                               [this, &file](const SftpOutcome& outcome) { uploaded(file, outcome); });
  }

  void uploaded(Turn& file, const SftpOutcome& outcome) {
    set_reading(file, false);
    if (outcome.failure && outcome.open_refused && is_refusal_with(outcome.failure, {kSftpFailure}) &&
        on_their_way() > 1 && !file.sent_again_after_refused_open) {
      // Servers that keep only so many files open for a session refuse the
      // next open with a plain failure. Fewer files at once for the rest of
      // the run, and this one goes again once another has finished; a second
      // refusal is the file's own.
      file.sent_again_after_refused_open = true;
      files_in_flight_ = std::max<std::size_t>(1, on_their_way() - 1);
      waiting_for_room_.push_back(&file);
      return;
    }
    if (outcome.failure) return fail(file, outcome.failure);
    try {
      if (!outcome.attributes.size) throw Failure("the server reported no size for " + file.written_path);
      file.remote_size = outcome.attributes.size;
      file.how = SentCheck{outcome.check, outcome.attributes_of_handle, outcome.continued_at};
      file.after = file.reader->stamp();
      // And the name must still be the file that was sent: the clean-up deletes
      // what the name holds.
      if (*outcome.attributes.size != file.after.size || file.before != file.after ||
          !file.reader->still_has_its_name()) {
        return finish(file, Turn::Result::kSizeDiffers);
      }
    } catch (const std::exception&) {
      return fail(file, std::current_exception());
    }
    if (!file.replace_when_checked) return finish(file, Turn::Result::kVerified);
    replace(file);
  }

  void replace(Turn& file) {
    file.phase = Turn::Phase::kReplacing;
    const ReplaceWay way = sftp_.offers_posix_rename() && !posix_rename_refused_ ? ReplaceWay::kPosixRename
                                                                                   : ReplaceWay::kRenameAside;
    start_replacing(sftp_, way, file.names, file.after.size, [this, &file, way](const ReplaceOutcome& replaced) {
      if (!replaced.failure) return finish(file, Turn::Result::kVerified);
      if (way == ReplaceWay::kPosixRename &&
          is_refusal_with(replaced.failure, {kSftpPermissionDenied, kSftpOperationUnsupported})) {
        // Offered and then refused (OpenSSH's sftp-server can be told to deny
        // it): the plain rename does the job, for this file and every later one.
        posix_rename_refused_ = true;
        return replace(file);
      }
      if (!replaced.renames_refused) return fail(file, replaced.failure);
      // A server that renames nothing leaves only writing in place: this
      // file and every later one. The temporary copy goes.
      renames_refused_ = true;
      sftp_.start_remove(file.names.temporary, [](const SftpOutcome&) {});
      try {
        file.reader->rewind();
        file.bytes_read = 0;
      } catch (const std::exception&) {
        return fail(file, std::current_exception());
      }
      file.replace_when_checked = false;
      file.written_path = file.remote_path;
      send(file);
    });
  }

  void fail(Turn& file, std::exception_ptr failure) {
    file.failure = description(failure);
    finish(file, Turn::Result::kFailed);
  }

  // Settles a file on its way: a verified one joins the list of files the
  // clean-up may delete as of now, whatever becomes of its line.
  void finish(Turn& file, Turn::Result result) {
    file.phase = Turn::Phase::kSettled;
    file.result = result;
    if (result == Turn::Result::kVerified) verified_.emplace(file.number, VerifiedFile{file.local_path, file.after});
    // A copy in place needs no record; one that failed keeps it for the next run.
    if (result == Turn::Result::kVerified && resume_ != nullptr && !file.written_path.empty()) {
      resume_->forget(file.names.temporary);
    }
    file.reader.reset();  // its descriptor is not needed while the line waits
    --in_flight_;
    progress_.file_done();
  }

  void set_reading(Turn& file, bool reading) {
    if (file.reading == reading) return;
    file.reading = reading;
    if (reading) {
      ++files_reading_;
    } else {
      --files_reading_;
    }
  }

  // What the status line says the run does about the file it shows. While no
  // file is being read, the run only waits for the server's answers, a flush
  // of a large file for a long time: the line says what for, rather than sit
  // still on the last bytes sent.
  void show_activity() {
    if (!progress_.enabled()) return;
    if (files_reading_ > 0 || turns_.empty()) return progress_.set_activity(UploadActivity::kSending);
    const Turn& shown = *turns_.front();
    switch (shown.phase) {
      case Turn::Phase::kSending:
        if (shown.reading || shown.bytes_read < shown.before.size) break;
        return progress_.set_activity(flushed_ ? UploadActivity::kFlushing : UploadActivity::kClosing);
      case Turn::Phase::kReplacing:
        return progress_.set_activity(UploadActivity::kRenaming);
      case Turn::Phase::kCheckingName:
      case Turn::Phase::kMakingFolder:
      case Turn::Phase::kSettled:
        break;
    }
    progress_.set_activity(UploadActivity::kWaiting);
  }

  // Prints the lines of the finished entries at the front, in walk order.
  void print_finished() {
    while (!turns_.empty() && turns_.front()->phase == Turn::Phase::kSettled) {
      const std::unique_ptr<Turn> turn = std::move(turns_.front());
      turns_.pop_front();
      print(*turn);
    }
    if (progress_.enabled() && !turns_.empty() && turns_.front()->number != shown_number_) {
      const Turn& head = *turns_.front();
      shown_number_ = head.number;
      progress_.start_file(head.name, head.before.size, head.bytes_read);
    }
  }

  void print(const Turn& turn) {
    if (observer_ != nullptr) tell(turn);
    try {
      switch (turn.result) {
        case Turn::Result::kVerified:
          out_.line("\u2713 Subido: " + turn.name);
          return;
        case Turn::Result::kSizeDiffers:
          out_.line("\u2717 Error de tama\u00f1o: " + turn.name);
          return;
        case Turn::Result::kHeldBack:
          // Not a failure: nothing is wrong with the file, it is only not
          // ready yet.
          out_.line("\u21bb Aplazado " + turn.name + ": " + printable(turn.failure));
          return;
        case Turn::Result::kFailed:
          break;
      }
    } catch (const std::exception& failure) {
      // A verified file stays on the verified list: its copy is good.
      out_.line("\u2717 Error subiendo " + turn.name + ": " + printable(failure.what()));
      return;
    }
    out_.line("\u2717 Error subiendo " + turn.name + ": " + printable(turn.failure));
  }

  // The observer's account of a settled entry. A size that differs gets its
  // cause, which the console line leaves out.
  void tell(const Turn& turn) {
    // Known once the file was examined before its transfer.
    const std::optional<std::uint64_t> size =
        turn.before == LocalStamp{} ? std::nullopt : std::optional<std::uint64_t>(turn.before.size);
    switch (turn.result) {
      case Turn::Result::kVerified:
        return observer_->file_sent(turn.relative, turn.after.size, turn.how);
      case Turn::Result::kSizeDiffers: {
        std::string reason;
        if (turn.remote_size && *turn.remote_size != turn.after.size) {
          reason = "the server's copy has " + std::to_string(*turn.remote_size) + " bytes, the local file " +
                   std::to_string(turn.after.size);
        } else {
          reason = "the local file changed, or its name went to another file, while it was sent";
        }
        return observer_->file_failed(turn.relative, turn.after.size, "size check: " + reason);
      }
      case Turn::Result::kFailed:
        return observer_->file_failed(turn.relative, size, turn.failure);
      case Turn::Result::kHeldBack:
        return observer_->file_held_back(turn.relative, size, turn.failure);
    }
  }

  SftpSession& sftp_;
  const std::string remote_dir_;
  Console& out_;
  UploadObserver* const observer_;
  // Lowered for the rest of the run when the server refuses to open more.
  std::size_t files_in_flight_;
  // Files whose open the server refused while others were open, waiting
  // until fewer are (they count as in flight meanwhile).
  std::deque<Turn*> waiting_for_room_;
  const std::chrono::seconds min_age_;
  const std::chrono::seconds min_age_writers_unseen_;
  ResumeRecords* const resume_;
  const std::uint64_t flush_every_;
  const std::uint64_t check_seed_;
  const VerifyMode verify_;
  RemoteFolders folders_;
  NameClashes clashes_;
  UploadProgress progress_;
  std::deque<std::unique_ptr<Turn>> turns_;  // in walk order, from the oldest line not yet printed
  std::size_t in_flight_ = 0;
  // Files sent whose bytes are not all read yet.
  std::size_t files_reading_ = 0;
  // Files the walk found (failed or not), for the count on the status line.
  std::uint64_t files_seen_ = 0;
  // Each copy is flushed to the server's disk before it is closed.
  const bool flushed_;
  std::uint64_t next_number_ = 1;
  std::uint64_t shown_number_ = 0;
  // Set once the server refused to rename a copy where nothing was in the way.
  bool renames_refused_ = false;
  // Set once the server refused the posix-rename it offered.
  bool posix_rename_refused_ = false;
  // By walk number, so that the list comes out in the order of the lines.
  std::map<std::uint64_t, VerifiedFile> verified_;
};

VerifiedList upload_walk(SftpSession& sftp, LocalWalk& walk, const std::string& remote_dir, Console& out,
                         const UploadOptions& options) {
  FolderUpload upload(sftp, remote_dir, out, files_in_flight_for(sftp, options.files_in_flight), options);
  return upload.run(walk);
}

}  // namespace

VerifiedList upload_directory(SftpSession& sftp, const LocalFolder& local, const std::string& remote_dir,
                              Console& out, const UploadOptions& options) {
  create_remote_directory(sftp, remote_dir);
  LocalWalk walk(local.opened, local.path);
  return upload_walk(sftp, walk, remote_dir, out, options);
}

VerifiedList upload_directory(SftpSession& sftp, const std::string& local_dir, const std::string& remote_dir,
                              Console& out, const UploadOptions& options) {
  create_remote_directory(sftp, remote_dir);
  LocalWalk walk(local_folder_path(local_dir));
  return upload_walk(sftp, walk, remote_dir, out, options);
}

}  // namespace respaldo
