#include "transfer/remote_directory.h"

#include <optional>

#include "base/failure.h"
#include "transfer/remote_path.h"

namespace respaldo {
namespace {

bool is_no_such_file(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const SftpFailure& refused) {
    return refused.status() == kSftpNoSuchFile;
  } catch (...) {
    return false;
  }
}

}  // namespace

void create_remote_directory(SftpSession& sftp, const std::string& remote_dir) {
  RemoteFolders folders(sftp);
  std::optional<std::exception_ptr> ended;
  folders.ensure(remote_dir, [&ended](std::exception_ptr failure) { ended = failure; });
  // Each round hands over at least one outcome; the requests of one folder's
  // making are bounded by its depth.
  while (!ended) {
    if (sftp.outstanding() == 0) throw Failure("the SFTP session lost a request for " + remote_dir);
    sftp.wait_for_answers();
  }
  if (*ended) std::rethrow_exception(*ended);
}

void RemoteFolders::ensure(const std::string& remote_dir, Done done) {
  const std::string key = remote_normal_form(remote_dir);
  const auto ended = makings_ended_.find(key);
  const std::uint64_t ended_before = ended == makings_ended_.end() ? 0 : ended->second;
  sftp_.start_stat(remote_dir, [this, remote_dir, key, ended_before, done = std::move(done)](const SftpOutcome& outcome) {
    if (!outcome.failure) return done(nullptr);
    if (!is_no_such_file(outcome.failure)) return done(outcome.failure);
    const auto making = being_made_.find(key);
    if (making != being_made_.end()) {
      making->second.push_back([this, remote_dir, done] { ensure(remote_dir, done); });
      return;
    }
    // Made (or tried) since this stat was sent: its answer is out of date.
    if (makings_ended_[key] != ended_before) return ensure(remote_dir, done);
    make(remote_dir, key, done);
  });
}

void RemoteFolders::make(const std::string& remote_dir, const std::string& key, Done done) {
  being_made_[key];
  auto create = [this, remote_dir, key, done] {
    sftp_.start_mkdir(remote_dir, [this, key, done](const SftpOutcome& outcome) { made(key, outcome.failure, done); });
  };
  const std::string parent_dir = remote_parent(remote_dir);
  if (parent_dir == "/") return create();
  // Only "." (and texts that reduce to it) is its own parent; climbing further
  // would ask the same question for ever.
  if (parent_dir == key) {
    return made(key,
                std::make_exception_ptr(Failure("cannot create " + remote_dir +
                                                ": the server reports it missing and there is no directory above it")),
                done);
  }
  ensure(parent_dir, [this, key, done, create](std::exception_ptr failure) {
    if (failure) return made(key, failure, done);
    create();
  });
}

void RemoteFolders::made(const std::string& key, std::exception_ptr failure, const Done& done) {
  std::vector<std::function<void()>> waiting = std::move(being_made_[key]);
  being_made_.erase(key);
  ++makings_ended_[key];
  done(failure);
  // Each asks again: the folder stands now, or it is theirs to make.
  for (auto& ask_again : waiting) ask_again();
}

}  // namespace respaldo
