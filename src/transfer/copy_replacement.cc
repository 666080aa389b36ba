#include "transfer/copy_replacement.h"

#include <memory>

#include "base/failure.h"
#include "transfer/name_probe.h"
#include "transfer/remote_path.h"

namespace respaldo {
namespace {

// What servers answer for a rename onto a name that is taken: some a plain
// failure, some "file already exists", and some (ProFTPD with AllowOverwrite
// off) "permission denied".
bool may_mean_the_name_is_taken(std::exception_ptr failure) {
  return is_refusal_with(failure, {kSftpFailure, kSftpFileAlreadyExists, kSftpPermissionDenied});
}

bool refuses_renaming(std::exception_ptr failure) {
  return is_refusal_with(failure, {kSftpPermissionDenied, kSftpOperationUnsupported});
}

// One replacement by renaming aside, step by step; each step is started from
// the outcome of the one before, and holds the replacement alive meanwhile.
struct AsideReplacement : std::enable_shared_from_this<AsideReplacement> {
  SftpSession& sftp;
  CopyNames names;
  std::uint64_t size;
  std::function<void(const ReplaceOutcome&)> done;
  bool stale_aside_removed = false;

  AsideReplacement(SftpSession& session, CopyNames copy_names, std::uint64_t copy_size,
                   std::function<void(const ReplaceOutcome&)> told)
      : sftp(session), names(std::move(copy_names)), size(copy_size), done(std::move(told)) {}

  void finish(std::exception_ptr failure, bool renames_refused = false) { done(ReplaceOutcome{failure, renames_refused}); }

  // The failure of a rename answered as done whose names do not show it.
  std::exception_ptr not_in_place(const SftpOutcome& placed) const {
    const std::string problem = placed_copy_problem(names, size, placed.target, placed.source);
    return problem.empty() ? nullptr : std::make_exception_ptr(Failure(problem));
  }

  void start() {
    auto self = shared_from_this();
    sftp.start_rename_and_look(names.temporary, names.final, false, [self](const SftpOutcome& placed) {
      if (!placed.failure) {
        if (const auto failure = self->not_in_place(placed)) return self->finish(failure);
        return self->remove_leftover_aside();
      }
      if (!may_mean_the_name_is_taken(placed.failure)) return self->finish(placed.failure);
      self->look_at_what_holds_the_name(placed.failure);
    });
  }

  // Only a file is moved aside: a folder of the same name (the local file
  // was a folder once) stays where it is, and the file fails.
  void look_at_what_holds_the_name(std::exception_ptr placing_failure) {
    auto self = shared_from_this();
    sftp.start_stat(names.final, [self, placing_failure](const SftpOutcome& seen) {
      if (is_no_such_file(seen.failure)) {
        // Nothing was in the way, so the server refused the rename itself.
        return self->finish(placing_failure, refuses_renaming(placing_failure));
      }
      if (seen.failure) return self->finish(placing_failure);
      if (seen.attributes.type == RemoteType::kFolder || seen.attributes.type == RemoteType::kOther) {
        return self->finish(std::make_exception_ptr(
            Failure(self->names.final + " on the server is " +
                    (seen.attributes.type == RemoteType::kFolder ? "a folder" : "not a file") +
                    ", so the copy cannot take its place")));
      }
      self->move_previous_aside(placing_failure);
    });
  }

  // The name was free: an aside copy can only be what a run cut off after
  // moving the previous copy aside left, and the new copy is in place now.
  void remove_leftover_aside() {
    auto self = shared_from_this();
    sftp.start_remove(names.aside, [self](const SftpOutcome& removed) {
      if (removed.failure && !is_no_such_file(removed.failure)) return self->finish(removed.failure);
      self->finish(nullptr);
    });
  }

  void move_previous_aside(std::exception_ptr placing_failure) {
    auto self = shared_from_this();
    sftp.start_rename(names.final, names.aside, [self, placing_failure](const SftpOutcome& moved) {
      if (!moved.failure) return self->place_copy();
      if (is_no_such_file(moved.failure)) return self->finish(placing_failure);  // gone meanwhile
      if (self->stale_aside_removed || !may_mean_the_name_is_taken(moved.failure)) {
        return self->finish(moved.failure);
      }
      // Perhaps an aside copy of a run cut off after the new copy was in
      // place: the file's name holds a whole copy, so the aside one can go.
      self->stale_aside_removed = true;
      self->sftp.start_remove(self->names.aside, [self, placing_failure, moved](const SftpOutcome& removed) {
        if (is_no_such_file(removed.failure)) {
          // Nothing was in the way of either rename: the server refuses them.
          return self->finish(moved.failure, refuses_renaming(moved.failure));
        }
        if (removed.failure) return self->finish(removed.failure);
        self->move_previous_aside(placing_failure);
      });
    });
  }

  void place_copy() {
    auto self = shared_from_this();
    sftp.start_rename_and_look(names.temporary, names.final, false, [self](const SftpOutcome& placed) {
      if (!placed.failure) {
        // The previous copy stays aside: the file's name shows no copy of
        // this file, and the next run starts from what it finds.
        if (const auto failure = self->not_in_place(placed)) return self->finish(failure);
        return self->remove_previous_copy();
      }
      // The previous copy goes back to its name, so that the file's name
      // holds a copy again; if even that fails, the aside copy stays whole
      // and the next run puts the new copy in its place.
      self->sftp.start_rename(self->names.aside, self->names.final,
                              [self, failure = placed.failure](const SftpOutcome&) { self->finish(failure); });
    });
  }

  void remove_previous_copy() {
    auto self = shared_from_this();
    sftp.start_remove(names.aside, [self](const SftpOutcome& removed) {
      // A failure leaves the previous copy aside and the file to go again.
      self->finish(removed.failure);
    });
  }
};

}  // namespace

ReplacementProbe probe_replacement(SftpSession& sftp, const std::string& remote_folder) {
  ReplacementProbe probe;
  const std::string made = remote_join_names(remote_folder, {probe_folder_name()});
  const std::string renamed = made + "-renamed";
  try {
    sftp.mkdir(made);
    probe.made = true;
  } catch (const Failure& failure) {
    probe.refusal = failure.what();
    return probe;
  }
  std::string left = made;
  try {
    if (sftp.offers_posix_rename()) {
      try {
        sftp.posix_rename(made, renamed);
        probe.renames = true;
        probe.way = ReplaceWay::kPosixRename;
        left = renamed;
      } catch (const SftpFailure&) {
        // Offered and refused: the run falls back to the plain rename.
      }
    }
    if (!probe.renames) {
      sftp.rename(made, renamed);
      probe.renames = true;
      left = renamed;
    }
  } catch (const SftpFailure& failure) {
    probe.refusal = failure.what();
  }
  try {
    sftp.rmdir(left);
  } catch (const SftpFailure&) {
    // Left for the user to see; it holds nothing.
  }
  return probe;
}

std::string placed_copy_problem(const CopyNames& names, std::uint64_t size, const NameSeen& final_name,
                                const NameSeen& temporary_name) {
  const std::string done = "the server answered the rename of " + names.temporary + " to " + names.final +
                           " as done, but ";
  using State = NameSeen::State;
  if (final_name.state == State::kMissing) return done + "nothing is at " + names.final;
  if (final_name.state == State::kPresent) {
    const RemoteAttributes& found = final_name.attributes;
    if (found.type == RemoteType::kLink) return done + names.final + " holds a link";
    if (found.type == RemoteType::kFolder || found.type == RemoteType::kOther) {
      return done + names.final + " holds no regular file";
    }
    if (found.size && *found.size != size) {
      return done + names.final + " holds " + std::to_string(*found.size) + " bytes, not the copy's " +
             std::to_string(size);
    }
  }
  if (temporary_name.state == State::kPresent) return done + names.temporary + " is still there";
  return "";
}

void start_replacing(SftpSession& sftp, ReplaceWay way, const CopyNames& names, std::uint64_t size,
                     AsideCopies asides, std::function<void(const ReplaceOutcome&)> done) {
  if (way == ReplaceWay::kPosixRename) {
    sftp.start_rename_and_look(names.temporary, names.final, true,
                               [&sftp, names, size, asides, done = std::move(done)](const SftpOutcome& renamed) {
      if (renamed.failure) return done(ReplaceOutcome{renamed.failure, false});
      const std::string problem = placed_copy_problem(names, size, renamed.target, renamed.source);
      if (!problem.empty()) return done(ReplaceOutcome{std::make_exception_ptr(Failure(problem)), false});
      // A run of a time when the server lacked posix-rename may have left an
      // aside copy; the file's name holds the new copy now. Mostly there is
      // none, and nothing waits for the answer.
      if (asides == AsideCopies::kMayBeLeft) sftp.start_remove(names.aside, [](const SftpOutcome&) {});
      done(ReplaceOutcome{nullptr, false});
    });
    return;
  }
  std::make_shared<AsideReplacement>(sftp, names, size, std::move(done))->start();
}

}  // namespace respaldo
