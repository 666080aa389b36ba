/*
 * Turns the session's callback requests into blocking calls. Each blocking form hands
 * wait_for_outcome() a lambda that starts one request; rounds of wait_for_answers() then run until
 * that request's callback has stored its outcome. Callbacks of other outstanding requests may run
 * during the same wait. The functions at the end sort failures by the server's status code.
 */
#include "sftp/sftp_session.h"

#include "base/failure.h"

namespace respaldo {

SftpOutcome SftpSession::wait_for_outcome(const std::function<void(SftpDone)>& start) {
  std::optional<SftpOutcome> outcome;
  // The callback writes to a local of this call: if an exception leaves the wait below,
  // abandon_requests() must drop the request before anything can tell it.
  start([&outcome](const SftpOutcome& ended) { outcome = ended; });
  // Every round hands over at least one outcome, and this one is among those
  // outstanding, so the rounds are bounded by what was outstanding.
  while (!outcome) {
    // wait_for_answers() returns at once when nothing is outstanding, so without this check a lost
    // outcome would loop for ever.
    if (outstanding() == 0) throw Failure("the SFTP session lost a request");
    wait_for_answers();
  }
  // Rethrown with its own type, so callers can still tell an SftpFailure and its status.
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  return std::move(*outcome);
}

RemoteAttributes SftpSession::wait_for(const std::function<void(SftpDone)>& start) {
  return wait_for_outcome(start).attributes;
}

std::vector<RemoteEntry> SftpSession::list(const std::string& path, RemoteNameFilter keep) {
  // Moving `keep` is sound because wait_for_outcome() calls `start` just once.
  return wait_for_outcome([&](SftpDone done) { start_list(path, std::move(keep), std::move(done)); }).entries;
}

RemoteAttributes SftpSession::stat(const std::string& path) {
  return wait_for([&](SftpDone done) { start_stat(path, std::move(done)); });
}

RemoteAttributes SftpSession::lstat(const std::string& path) {
  return wait_for([&](SftpDone done) { start_lstat(path, std::move(done)); });
}

void SftpSession::mkdir(const std::string& path) {
  wait_for([&](SftpDone done) { start_mkdir(path, std::move(done)); });
}

RemoteAttributes SftpSession::upload(LocalFileReader& local, const std::string& remote, CreateMode mode) {
  return wait_for([&](SftpDone done) { start_upload(local, remote, mode, std::move(done)); });
}

void SftpSession::posix_rename(const std::string& from, const std::string& to) {
  wait_for([&](SftpDone done) { start_posix_rename(from, to, std::move(done)); });
}

void SftpSession::rename(const std::string& from, const std::string& to) {
  wait_for([&](SftpDone done) { start_rename(from, to, std::move(done)); });
}

void SftpSession::rmdir(const std::string& path) {
  wait_for([&](SftpDone done) { start_rmdir(path, std::move(done)); });
}

void SftpSession::remove(const std::string& path) {
  wait_for([&](SftpDone done) { start_remove(path, std::move(done)); });
}

void SftpSession::create_file(const std::string& path) {
  wait_for([&](SftpDone done) { start_create_file(path, std::move(done)); });
}

bool is_no_such_file(std::exception_ptr failure) { return is_refusal_with(failure, {kSftpNoSuchFile}); }

// An exception_ptr shows its type only by being rethrown. A null failure, an empty list or
// anything but an SftpFailure gives false, so a broken connection never passes for a missing file.
bool is_refusal_with(std::exception_ptr failure, std::initializer_list<unsigned long> statuses) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const SftpFailure& refused) {
    for (const unsigned long status : statuses) {
      if (refused.status() == status) return true;
    }
    return false;
  } catch (...) {
    return false;
  }
}

}  // namespace respaldo
