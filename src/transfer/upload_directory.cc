#include "transfer/upload_directory.h"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "base/console_lines.h"
#include "base/interrupt.h"
#include "base/printable.h"
#include "fs/folder_lock.h"
#include "transfer/admission.h"
#include "transfer/copy_replacement.h"
#include "transfer/name_clashes.h"
#include "transfer/remote_directory.h"
#include "transfer/remote_names.h"
#include "transfer/remote_path.h"
#include "transfer/resume_records.h"
#include "transfer/upload_progress.h"

namespace respaldo {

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
// Copies looked at once more at a time, after a session was lost: enough to
// hide the round trips, not a request for every file of a large run at once.
constexpr std::size_t kLooksInFlightAtMost = 256;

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
  std::string remote_item_dir;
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
  std::uint64_t verified_over = 0;  // the session, once verified
};

// Why the LSTAT of a copy that was verified over an earlier session does not
// show it any more: a regular file of `size` bytes at `path`. Empty when it does.
std::string copy_gone_problem(const SftpOutcome& seen, const std::string& path, std::uint64_t size) {
  if (is_no_such_file(seen.failure)) return "nothing is at " + path;
  if (seen.failure) return "the server would not say what " + path + " holds (" + description(seen.failure) + ")";
  const RemoteAttributes& found = seen.attributes;
  if (found.type == RemoteType::kLink) return path + " holds a link";
  if (found.type == RemoteType::kFolder || found.type == RemoteType::kOther) return path + " holds no regular file";
  if (!found.size) return "the server reported no size for " + path;
  if (*found.size != size) {
    return path + " holds " + std::to_string(*found.size) + " bytes, not the file's " + std::to_string(size);
  }
  return "";
}

class FolderUpload {
 public:
  FolderUpload(LocalPathText local_text, std::string remote_dir, Console& out, const UploadOptions& options)
      : local_text_(std::move(local_text)),
        remote_dir_(std::move(remote_dir)),
        out_(out),
        observer_(options.observer),
        wanted_in_flight_(options.files_in_flight),
        files_in_flight_(std::max<std::size_t>(options.files_in_flight, 1)),
        min_age_(options.min_age),
        min_age_writers_unseen_(options.min_age_writers_unseen),
        resume_(options.resume),
        flush_every_(options.flush_every),
        check_seed_(options.check_seed),
        verify_(options.verify),
        fsync_(options.fsync),
        clashes_(remote_dir_) {}

  // See UploadOverSessions::go_on.
  bool go_on(SftpSession& sftp, LocalWalk& walk, bool last_session) {
    use(sftp, last_session);
    try {
      const bool done = work(walk);
      sftp_ = nullptr;
      return done;
    } catch (...) {
      // Whatever leaves early leaves requests behind whose callbacks point here.
      if (sftp_->outstanding() > 0) sftp_->abandon_requests();
      sftp_ = nullptr;
      throw;
    }
  }

  UploadCounts counts() const { return UploadCounts{failed_, held_back_}; }

  VerifiedList verified() {
    verified_sessions_.clear();
    return std::move(verified_);
  }

 private:
  // The session the requests go to from now on: what it offers, and the
  // folders and names to be asked of it.
  void use(SftpSession& sftp, bool last_session) {
    sftp_ = &sftp;
    last_session_ = last_session;
    ++session_number_;
    folders_ = std::make_unique<RemoteFolders>(sftp);
    clashes_.use(sftp, *folders_, !last_session);
    files_in_flight_ = std::min(files_in_flight_, files_in_flight_for(sftp, wanted_in_flight_));
    flushed_ = fsync_ && sftp.offered_extensions().fsync;
  }

  // Whether the session is lost and the files it cut go again over another
  // one. Over the last session a loss fails them, as any other failure.
  bool session_lost() const { return !last_session_ && sftp_->lost().has_value(); }

  // Lets every request of a lost session end (each fails at once), so that
  // every file it cut is known before the next session.
  void let_lost_session_end() {
    while (sftp_->outstanding() > 0) sftp_->wait_for_answers();
    print_finished();
  }

  bool work(LocalWalk& walk) {
    if (!remote_folder_stands_) {
      try {
        create_remote_directory(*sftp_, remote_dir_);
      } catch (const Failure&) {
        if (!session_lost()) throw;
        let_lost_session_end();
        return false;
      }
      remote_folder_stands_ = true;
    }
    send_again_what_was_cut();
    for (;;) {
      while (!waiting_for_room_.empty() && on_their_way() < files_in_flight_) {
        Turn* file = waiting_for_room_.front();
        waiting_for_room_.pop_front();
        send(*file);
      }
      while (!walked_ && !session_lost() && in_flight_ < files_in_flight_ &&
             turns_.size() < files_in_flight_ + kLinesHeldBackAtMost) {
        throw_if_interrupted();
        std::optional<LocalEntry> entry = walk.next();
        if (!entry) {
          walked_ = true;
          progress_.all_files_seen(files_seen_);
          break;
        }
        admit(*entry);
      }
      print_finished();
      if (turns_.empty() && walked_) break;
      if (session_lost()) {
        let_lost_session_end();
        return false;
      }
      if (in_flight_ == 0) continue;
      if (sftp_->outstanding() == 0) throw Failure("the SFTP session lost track of the files on their way");
      show_activity();
      sftp_->wait_for_answers();
    }
    // What settled files left on their way (the removal of an aside copy)
    // ends before the session is let go of. Each round ends at least one.
    while (sftp_->outstanding() > 0) sftp_->wait_for_answers();
    if (session_lost()) return false;
    return look_again_at_earlier_copies();
  }

  // Files cut off by the loss of the last session go again over this one:
  // from their folder on, and a copy written in part goes on from its record.
  void send_again_what_was_cut() {
    std::vector<Turn*> cut = std::exchange(cut_, {});
    std::sort(cut.begin(), cut.end(), [](const Turn* a, const Turn* b) { return a->number < b->number; });
    for (Turn* file : cut) {
      try {
        // The bytes of a file whose name went meanwhile are sent for nobody.
        if (!file->reader->still_has_its_name()) {
          throw Failure("the file was removed, or another took its name, before it could be sent again over a new "
                        "connection");
        }
        file->reader->rewind();
      } catch (const std::exception&) {
        settle_failure(*file, std::current_exception());
        continue;
      }
      file->bytes_read = 0;
      file->phase = Turn::Phase::kMakingFolder;
      folders_->ensure(file->remote_item_dir, [this, file](std::exception_ptr failure) {
        if (failure) return fail(*file, failure);
        send(*file);
      });
    }
  }

  // A copy verified over an earlier session was put in place and looked at
  // then; the clean-up deletes its file only once this session, the one that
  // closes, shows it still there: a regular file (never a link) of the file's
  // size under the file's name. One that does not gets a failure line and
  // leaves the verified list. Returns false when this session was lost too.
  bool look_again_at_earlier_copies() {
    std::vector<std::size_t> indices;
    for (std::size_t index = 0; index < verified_sessions_.size(); ++index) {
      if (verified_sessions_[index] < session_number_) indices.push_back(index);
    }
    std::map<std::size_t, std::string> gone;  // why, by place on the list
    std::size_t next = 0;
    for (;;) {
      while (next < indices.size() && sftp_->outstanding() < kLooksInFlightAtMost && !sftp_->lost()) {
        const std::size_t index = indices[next++];
        std::string remote_path = remote_join_names(remote_dir_, names_below_local_folder(verified_.path(index)));
        sftp_->start_lstat(remote_path, [this, index, remote_path, &gone](const SftpOutcome& seen) {
          // A lost session's failure says nothing of the copy: it is looked
          // at over the next one, or, over the last, the session's failed
          // close keeps the clean-up from trusting it.
          if (sftp_->lost()) return;
          const std::string problem = copy_gone_problem(seen, remote_path, verified_.stamp(index).size);
          if (problem.empty()) {
            verified_sessions_[index] = session_number_;
          } else {
            gone.emplace(index, problem);
          }
        });
      }
      if (sftp_->outstanding() == 0) break;
      sftp_->wait_for_answers();
    }
    if (gone.empty()) return !session_lost();
    // Off the list before any line is printed.
    struct Gone {
      VerifiedFile file;
      std::string problem;
    };
    std::vector<Gone> lines;
    std::vector<std::size_t> gone_indices;
    for (const auto& [index, problem] : gone) {
      lines.push_back(Gone{verified_[index], problem});
      gone_indices.push_back(index);
    }
    verified_ = verified_.without(gone_indices);
    std::deque<std::uint32_t> sessions;
    for (std::size_t index = 0, left_out = 0; index < verified_sessions_.size(); ++index) {
      if (left_out < gone_indices.size() && gone_indices[left_out] == index) {
        ++left_out;
        continue;
      }
      sessions.push_back(verified_sessions_[index]);
    }
    verified_sessions_ = std::move(sessions);
    for (const Gone& copy : lines) {
      const std::string reason =
          "its copy, verified before the connection was lost, is not on the server as it was: " + copy.problem +
          "; left for a later run";
      const std::vector<std::string> names = names_below_local_folder(copy.file.local_path);
      if (observer_ != nullptr) observer_->file_failed(joined(names), copy.file.stamp.size, reason);
      ++failed_;
      out_.line(upload_failed_line(printable(names.empty() ? std::string() : names.back()), reason));
    }
    return !session_lost();
  }

  // The names on the way from the local folder to a file the walk found there,
  // UTF-8, from its path text: as they were when it was sent.
  std::vector<std::string> names_below_local_folder(const LocalPathText& path) const {
    constexpr auto separator = std::filesystem::path::preferred_separator;
    std::size_t at = path.compare(0, local_text_.size(), local_text_) == 0 ? local_text_.size() : 0;
    if (at < path.size() && path[at] == separator) ++at;
    std::vector<std::string> names;
    while (at <= path.size()) {
      std::size_t end = path.find(separator, at);
      if (end == LocalPathText::npos) end = path.size();
      names.push_back(utf8(std::filesystem::path(path.substr(at, end - at))));
      at = end + 1;
    }
    return names;
  }

  static std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
      if (!text.empty()) text += '/';
      text += name;
    }
    return text;
  }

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

    // Opened through the folder the walk listed it in, so that what is sent
    // is the file that is in the local folder, whatever is swapped meanwhile.
    Admission admission = admit_file(entry, AdmissionRule{min_age_, min_age_writers_unseen_},
                                     std::filesystem::file_time_type::clock::now());
    if (admission.verdict == Admission::Verdict::kNotAFile) return;
    // A file that does not go is settled with its line now.
    const auto settle = [&](Turn::Result result, const std::string& why) {
      turn->phase = Turn::Phase::kSettled;
      turn->result = result;
      turn->failure = why;
      turn->reader.reset();
      turns_.push_back(std::move(turn));
      ++files_seen_;
      progress_.file_done();
    };
    if (admission.verdict != Admission::Verdict::kGoes) {
      // Held back for its age: its size is known.
      if (admission.stamp) turn->before = *admission.stamp;
      return settle(admission.verdict == Admission::Verdict::kHeldBack ? Turn::Result::kHeldBack
                                                                       : Turn::Result::kFailed,
                    admission.why);
    }
    try {
      turn->reader.emplace(std::move(*admission.reader));
      const std::vector<std::string>& names = admission.names;
      turn->remote_path = remote_join_names(remote_dir_, names);
      turn->remote_item_dir = remote_parent(turn->remote_path);
      const std::string& remote_item_dir = turn->remote_item_dir;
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
      turn->before = *admission.stamp;
      turn->local_path = entry.path.native();
    } catch (const std::exception& failure) {
      return settle(Turn::Result::kFailed, failure.what());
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
    clashes_.add_file(entry, [this, file](const std::string& refusal) {
      // The server's own answer, whatever became of the session since: the
      // file must not go where another file's copy would be.
      if (!refusal.empty()) return settle_failure(*file, std::make_exception_ptr(Failure(refusal)));
      file->phase = Turn::Phase::kMakingFolder;
      folders_->ensure(file->remote_item_dir, [this, file](std::exception_ptr failure) {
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
    plan.in_one_session = resume_ != nullptr && resume_->knows(ResumeRecords::ServerFact::kRangesRefused);
    if (resume_ == nullptr || !file.replace_when_checked) {
      plan.mode = file.replace_when_checked ? CreateMode::kCreateNew : CreateMode::kCreateOrReplace;
      sftp_->start_planned_upload(*file.reader, file.written_path, std::move(plan),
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
    sftp_->start_planned_upload(*file.reader, file.written_path, std::move(plan),
                                [this, &file](const SftpOutcome& outcome) { uploaded(file, outcome); });
  }

  void uploaded(Turn& file, const SftpOutcome& outcome) {
    set_reading(file, false);
    // Only a copy the server then took whole through one session shows that it
    // refuses ranges: a disk that filled refuses whichever write comes first.
    if (outcome.ranges_refused && !outcome.failure) note_of_the_server(ResumeRecords::ServerFact::kRangesRefused);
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
      file.how = SentCheck{outcome.check, outcome.attributes_of_handle, outcome.continued_at, outcome.ranges_refused};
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
    const ReplaceWay way = sftp_->offers_posix_rename() && !posix_rename_refused_ ? ReplaceWay::kPosixRename
                                                                                    : ReplaceWay::kRenameAside;
    if (way == ReplaceWay::kRenameAside) note_of_the_server(ResumeRecords::ServerFact::kAsideCopiesMade);
    // Without the state folder nothing tells whether a run ever left an aside
    // copy here.
    const AsideCopies asides = resume_ != nullptr && !resume_->knows(ResumeRecords::ServerFact::kAsideCopiesMade)
                                   ? AsideCopies::kNoneMade
                                   : AsideCopies::kMayBeLeft;
    start_replacing(*sftp_, way, file.names, file.after.size, asides,
                    [this, &file, way](const ReplaceOutcome& replaced) {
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
      sftp_->start_remove(file.names.temporary, [](const SftpOutcome&) {});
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

  // Writes down what later runs act on. Before the first copy is put aside,
  // so that no aside copy is ever left unknown; a fact that cannot be written
  // costs a later run its requests, or its time, and nothing else.
  void note_of_the_server(ResumeRecords::ServerFact fact) {
    if (resume_ == nullptr || resume_->knows(fact)) return;
    try {
      resume_->note(fact);
    } catch (const std::exception&) {
      // Then a later run with posix-rename leaves an aside copy that a cut of
      // this run may leave: a copy too many on the server, never one too few.
    }
  }

  // A file's turn failed. A failure of a session that was lost is no failure
  // of the file: it goes again over the next session.
  void fail(Turn& file, std::exception_ptr failure) {
    if (session_lost()) return cut(file);
    settle_failure(file, failure);
  }

  void settle_failure(Turn& file, std::exception_ptr failure) {
    file.failure = description(failure);
    finish(file, Turn::Result::kFailed);
  }

  // The file stays on its way, without a line, until the next session.
  void cut(Turn& file) {
    set_reading(file, false);
    cut_.push_back(&file);
  }

  // Settles a file on its way: a verified one joins the list of files the
  // clean-up may delete as of now, whatever becomes of its line.
  void finish(Turn& file, Turn::Result result) {
    file.phase = Turn::Phase::kSettled;
    file.result = result;
    if (result == Turn::Result::kVerified) file.verified_over = session_number_;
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
    // Kept, compactly, in the walk's order, before its line: a line that
    // cannot be written takes nothing from a copy that is good.
    if (turn.result == Turn::Result::kVerified) {
      verified_.push_back(VerifiedFile{turn.local_path, turn.after});
      verified_sessions_.push_back(static_cast<std::uint32_t>(turn.verified_over));
    }
    if (observer_ != nullptr) tell(turn);
    try {
      switch (turn.result) {
        case Turn::Result::kVerified:
          out_.line(uploaded_line(turn.name));
          return;
        case Turn::Result::kSizeDiffers:
          ++failed_;
          out_.line(size_differs_line(turn.name));
          return;
        case Turn::Result::kHeldBack:
          // Not a failure: nothing is wrong with the file, it is only not
          // ready yet.
          ++held_back_;
          out_.line(held_back_line(turn.name, turn.failure));
          return;
        case Turn::Result::kFailed:
          break;
      }
    } catch (const std::exception& failure) {
      // A verified file stays on the verified list: its copy is good.
      ++failed_;
      out_.line(upload_failed_line(turn.name, failure.what()));
      return;
    }
    ++failed_;
    out_.line(upload_failed_line(turn.name, turn.failure));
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

  // The text the walk names the local folder by.
  const LocalPathText local_text_;
  // The session of the present go_on(); none between them.
  SftpSession* sftp_ = nullptr;
  bool last_session_ = true;
  // Counts the sessions given, the present one last.
  std::uint64_t session_number_ = 0;
  const std::string remote_dir_;
  Console& out_;
  UploadObserver* const observer_;
  const std::size_t wanted_in_flight_;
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
  const bool fsync_;
  // The session's: what it knows of the remote folders is asked anew of the next.
  std::unique_ptr<RemoteFolders> folders_;
  NameClashes clashes_;
  bool remote_folder_stands_ = false;
  bool walked_ = false;
  // Files on their way when their session was lost, to go again over the next.
  std::vector<Turn*> cut_;
  UploadProgress progress_;
  std::deque<std::unique_ptr<Turn>> turns_;  // in walk order, from the oldest line not yet printed
  std::size_t in_flight_ = 0;
  // Files sent whose bytes are not all read yet.
  std::size_t files_reading_ = 0;
  // Files the walk found (failed or not), for the count on the status line.
  std::uint64_t files_seen_ = 0;
  // Each copy is flushed to the server's disk before it is closed.
  bool flushed_ = false;
  std::uint64_t next_number_ = 1;
  std::uint64_t shown_number_ = 0;
  // Set once the server refused to rename a copy where nothing was in the way.
  bool renames_refused_ = false;
  // Set once the server refused the posix-rename it offered.
  bool posix_rename_refused_ = false;
  // Joined as their lines are printed, so in the walk's order; with each one
  // the session that last showed its copy.
  VerifiedList verified_;
  std::deque<std::uint32_t> verified_sessions_;
  // The "✗" lines printed, files and folders, and the files held back.
  std::size_t failed_ = 0;
  std::size_t held_back_ = 0;
};

}  // namespace

class UploadOverSessions::State {
 public:
  State(const std::filesystem::path& local_text, std::unique_ptr<LocalWalk> walk, std::string remote_dir, Console& out,
        const UploadOptions& options)
      : walk(std::move(walk)), upload(local_text.native(), std::move(remote_dir), out, options) {}
  std::unique_ptr<LocalWalk> walk;
  FolderUpload upload;
};

UploadOverSessions::UploadOverSessions(const LocalFolder& local, std::string remote_dir, Console& out,
                                       const UploadOptions& options)
    : state_(std::make_unique<State>(local.path, std::make_unique<LocalWalk>(local.opened, local.path),
                                     std::move(remote_dir), out, options)) {}

UploadOverSessions::UploadOverSessions(const std::string& local_dir, std::string remote_dir, Console& out,
                                       const UploadOptions& options)
    : state_(std::make_unique<State>(local_folder_path(local_dir),
                                     std::make_unique<LocalWalk>(local_folder_path(local_dir)), std::move(remote_dir),
                                     out, options)) {}

UploadOverSessions::~UploadOverSessions() = default;

bool UploadOverSessions::go_on(SftpSession& sftp, bool last_session) {
  return state_->upload.go_on(sftp, *state_->walk, last_session);
}

VerifiedList UploadOverSessions::verified() { return state_->upload.verified(); }

UploadCounts UploadOverSessions::counts() const { return state_->upload.counts(); }

VerifiedList upload_directory(SftpSession& sftp, const LocalFolder& local, const std::string& remote_dir,
                              Console& out, const UploadOptions& options) {
  UploadOverSessions upload(local, remote_dir, out, options);
  upload.go_on(sftp, true);
  return upload.verified();
}

VerifiedList upload_directory(SftpSession& sftp, const std::string& local_dir, const std::string& remote_dir,
                              Console& out, const UploadOptions& options) {
  UploadOverSessions upload(local_dir, remote_dir, out, options);
  upload.go_on(sftp, true);
  return upload.verified();
}

}  // namespace respaldo
