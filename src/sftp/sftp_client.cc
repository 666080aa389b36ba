#include "sftp/sftp_client.h"

#include <algorithm>

#include "base/failure.h"
#include "sftp/sftp_wire.h"

namespace respaldo {

using namespace sftp_wire;

namespace {

// The smallest read of a file: a file no larger than this costs one read
// (which also finds its end) and one buffer of this size.
constexpr std::size_t kSmallestRead = 4 * 1024;
// The most bytes of the local file hashed in one read, for a copy that goes
// on from a cut part.
constexpr std::size_t kPrefixHashChunk = 1024 * 1024;
bool is_server_refusal(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const SftpFailure&) {
    return true;
  } catch (...) {
    return false;
  }
}

// A WRITE's fields before its data: length, type, id, handle, offset, data length.
constexpr std::size_t write_header_size(std::size_t handle_size) { return 4 + 1 + 4 + 4 + handle_size + 8 + 4; }

}  // namespace

SftpClient::SftpClient(std::unique_ptr<SftpChannel> channel, SftpOptions options, const Clock& clock)
    : options_(options),
      clock_(clock),
      engine_(std::move(channel), SftpOpening{options.timeout, options.ask_for_digests, options.server_digests},
              clock) {
  own_engine();
}

SftpClient::SftpClient(std::unique_ptr<SftpChannelOpening> channel_opening, SftpOptions options, const Clock& clock)
    : options_(options),
      clock_(clock),
      engine_(std::move(channel_opening),
              SftpOpening{options.timeout, options.ask_for_digests, options.server_digests}, clock) {
  own_engine();
}

void SftpClient::own_engine() {
  engine_.set_owner(
      [this] {
        feed_writes();
        return budget_wake_;
      },
      [this](std::exception_ptr untold) { fail_uploads(untold); });
}

SftpClient::~SftpClient() {
  try {
    close();
  } catch (...) {
  }
}

void SftpClient::fail_uploads(std::exception_ptr untold) {
  for (auto upload = uploads_.begin(); upload != uploads_.end();) {
    Upload& current = *upload++;
    upload_failed(current, untold ? untold : engine_.given_up_failure());
    untold = nullptr;
  }
  bytes_in_flight_ = 0;
  read_bytes_in_flight_ = 0;
}

void SftpClient::wait_for_answers() {
  EngineRounds rounds;
  rounds.engines = [this] { return std::vector<SftpRequestEngine*>{&engine_}; };
  try {
    exchange_until_outcomes(rounds, clock_);
  } catch (const Interrupted&) {
    abandon_requests();
    throw;
  }
}

void SftpClient::abandon_requests() {
  engine_.abandon();
  uploads_.clear();
  range_writers_ = 0;
  bytes_in_flight_ = 0;
  read_bytes_in_flight_ = 0;
}

void SftpClient::start_simple(std::uint8_t type, const std::string& payload, std::string what, SftpDone done,
                              std::function<RemoteAttributes(const Reply&, const std::string&)> read_reply) {
  engine_.begin_operation();
  if (!can_take_requests()) {
    hand_over(std::move(done), SftpOutcome{engine_.given_up_failure(), {}});
    return;
  }
  auto shared_done = std::make_shared<SftpDone>(std::move(done));
  Request request;
  request.what = what;
  request.on_reply = [this, shared_done, read_reply, what](const Reply& reply) {
    hand_over(*shared_done, SftpOutcome{nullptr, read_reply(reply, what)});
  };
  request.on_failure = [this, shared_done](std::exception_ptr failure) {
    hand_over(*shared_done, SftpOutcome{failure, {}});
  };
  send_request(type, payload, std::move(request));
}

RemoteAttributes SftpClient::ok_reply(const Reply& reply, const std::string& what) {
  expect_ok(reply.type, reply.body, what);
  return RemoteAttributes{};
}

void SftpClient::start_stat(const std::string& path, SftpDone done) {
  std::string payload;
  put_string(payload, path);
  start_simple(kStat, payload, "stat " + path, std::move(done),
               [](const Reply& reply, const std::string& what) { return expect_attributes(reply.type, reply.body, what); });
}

void SftpClient::start_lstat(const std::string& path, SftpDone done) {
  std::string payload;
  put_string(payload, path);
  start_simple(kLstat, payload, "lstat " + path, std::move(done),
               [](const Reply& reply, const std::string& what) { return expect_attributes(reply.type, reply.body, what); });
}

void SftpClient::start_mkdir(const std::string& path, SftpDone done) {
  std::string payload;
  put_string(payload, path);
  put_u32(payload, 0);  // no attributes: the server chooses the permissions
  start_simple(kMkdir, payload, "mkdir " + path, std::move(done), ok_reply);
}

void SftpClient::start_rmdir(const std::string& path, SftpDone done) {
  std::string payload;
  put_string(payload, path);
  start_simple(kRmdir, payload, "rmdir " + path, std::move(done), ok_reply);
}

void SftpClient::start_posix_rename(const std::string& from, const std::string& to, SftpDone done) {
  std::string payload;
  put_string(payload, "posix-rename@openssh.com");
  put_string(payload, from);
  put_string(payload, to);
  start_simple(kExtended, payload, "rename " + from + " to " + to, std::move(done),
               ok_reply);
}

void SftpClient::start_rename(const std::string& from, const std::string& to, SftpDone done) {
  std::string payload;
  put_string(payload, from);
  put_string(payload, to);
  start_simple(kRename, payload, "rename " + from + " to " + to, std::move(done),
               ok_reply);
}

namespace {

// What an LSTAT's reply says of a name: a refusal other than "no such file"
// tells nothing.
NameSeen name_seen(std::uint8_t type, std::string_view body, const std::string& what) {
  NameSeen seen;
  try {
    seen.attributes = expect_attributes(type, body, what);
    seen.state = NameSeen::State::kPresent;
  } catch (const SftpFailure& refused) {
    if (refused.status() == kSftpNoSuchFile) seen.state = NameSeen::State::kMissing;
  }
  return seen;
}

}  // namespace

void SftpClient::start_rename_and_look(const std::string& from, const std::string& to, bool posix, SftpDone done) {
  engine_.begin_operation();
  if (!can_take_requests()) {
    hand_over(std::move(done), SftpOutcome{engine_.given_up_failure(), {}});
    return;
  }
  // One outcome for the three requests, told once the last is answered.
  struct Looking {
    SftpDone done;
    SftpOutcome outcome;
    int unanswered = 3;
  };
  auto looking = std::make_shared<Looking>();
  looking->done = std::move(done);
  const auto answered = [this, looking] {
    if (--looking->unanswered == 0) hand_over(std::move(looking->done), std::move(looking->outcome));
  };
  const auto failed = [looking, answered](std::exception_ptr failure) {
    if (!looking->outcome.failure) looking->outcome.failure = failure;
    answered();
  };

  std::string payload;
  if (posix) put_string(payload, "posix-rename@openssh.com");
  put_string(payload, from);
  put_string(payload, to);
  Request rename;
  rename.what = "rename " + from + " to " + to;
  rename.on_reply = [answered, what = rename.what](const Reply& reply) {
    expect_ok(reply.type, reply.body, what);
    answered();
  };
  rename.on_failure = failed;
  send_request(posix ? kExtended : kRename, payload, std::move(rename));

  // Asked right behind the rename: the server answers in order, so they see
  // the names as the rename left them.
  for (const bool of_target : {true, false}) {
    std::string lstat_payload;
    put_string(lstat_payload, of_target ? to : from);
    Request look;
    look.what = "lstat " + (of_target ? to : from);
    look.on_reply = [looking, answered, of_target, what = look.what](const Reply& reply) {
      (of_target ? looking->outcome.target : looking->outcome.source) = name_seen(reply.type, reply.body, what);
      answered();
    };
    look.on_failure = failed;
    send_request(kLstat, lstat_payload, std::move(look));
  }
}

void SftpClient::start_remove(const std::string& path, SftpDone done) {
  std::string payload;
  put_string(payload, path);
  start_simple(kRemove, payload, "remove " + path, std::move(done), ok_reply);
}

void SftpClient::start_create_file(const std::string& path, SftpDone done) {
  engine_.begin_operation();
  if (!can_take_requests()) {
    hand_over(std::move(done), SftpOutcome{engine_.given_up_failure(), {}});
    return;
  }
  auto shared_done = std::make_shared<SftpDone>(std::move(done));
  const auto fail = [this, shared_done](std::exception_ptr failure) {
    hand_over(*shared_done, SftpOutcome{failure, {}});
  };
  std::string payload;
  put_string(payload, path);
  // Unlike an upload's exclusive create, a name that is taken is left alone:
  // the file is not ours to remove.
  put_u32(payload, kOpenWrite | kOpenCreate | kOpenExclusive);
  put_u32(payload, 0);  // no attributes: the server's default mode and umask
  Request open;
  open.what = "open " + path;
  open.on_failure = fail;
  open.on_reply = [this, shared_done, fail, path](const Reply& reply) {
    const std::string handle = expect_handle(reply.type, reply.body, "open " + path);
    std::string close_payload;
    put_string(close_payload, handle);
    Request close;
    close.what = "close " + path;
    close.on_failure = fail;
    close.on_reply = [this, shared_done, path](const Reply& closed) {
      expect_ok(closed.type, closed.body, "close " + path);
      hand_over(*shared_done, SftpOutcome{});
    };
    send_request(kClose, close_payload, std::move(close));
  };
  send_request(kOpen, payload, std::move(open));
}

struct SftpClient::Listing {
  std::string path;
  RemoteNameFilter keep;
  SftpDone done;
  std::string handle;
  std::vector<RemoteEntry> entries;
  std::uint64_t replies = 0;
};

// READDIR replies one listing may take: a server that never says the
// listing ended does not keep a run listing for ever.
constexpr std::uint64_t kMostListingReplies = std::uint64_t{1} << 20;

void SftpClient::start_list(const std::string& path, RemoteNameFilter keep, SftpDone done) {
  engine_.begin_operation();
  if (!can_take_requests()) {
    hand_over(std::move(done), SftpOutcome{engine_.given_up_failure(), {}});
    return;
  }
  auto listing = std::make_shared<Listing>(Listing{path, std::move(keep), std::move(done), {}, {}});
  std::string payload;
  put_string(payload, path);
  Request open;
  open.what = "opendir " + path;
  open.on_failure = [this, listing](std::exception_ptr failure) { end_listing(listing, failure); };
  open.on_reply = [this, listing](const Reply& reply) {
    listing->handle = expect_handle(reply.type, reply.body, "opendir " + listing->path);
    read_listing(listing);
  };
  send_request(kOpendir, payload, std::move(open));
}

// One READDIR after another, each sent once the last was answered: the
// server hands out the next names each time, until it says there are none.
void SftpClient::read_listing(const std::shared_ptr<Listing>& listing) {
  std::string payload;
  put_string(payload, listing->handle);
  Request read;
  read.what = "readdir " + listing->path;
  read.on_failure = [this, listing](std::exception_ptr failure) { end_listing(listing, failure); };
  read.on_reply = [this, listing](const Reply& reply) {
    const std::string what = "readdir " + listing->path;
    if (reply.type == kStatus) {
      Fields fields(reply.body, what);
      if (fields.u32() == kStatusEof) return end_listing(listing, nullptr);
      expect_ok(reply.type, reply.body, what);
      throw Failure(what + ": unexpected reply from the server");
    }
    if (reply.type != kName) throw Failure(what + ": unexpected reply from the server");
    Fields fields(reply.body, what);
    const std::uint32_t count = fields.u32();
    if (count == 0 || ++listing->replies > kMostListingReplies) {
      throw Failure(what + ": the server does not end the listing");
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      RemoteEntry entry;
      entry.name = fields.string();
      fields.string();  // the long form, for people
      entry.attributes = read_attributes(fields);
      if (entry.name != "." && entry.name != ".." && listing->keep(entry.name)) {
        listing->entries.push_back(std::move(entry));
      }
    }
    read_listing(listing);
  };
  send_request(kReaddir, payload, std::move(read));
}

// The folder's handle is closed, whatever ended the listing, while the
// session can still take requests; then the outcome is handed over.
void SftpClient::end_listing(const std::shared_ptr<Listing>& listing, std::exception_ptr failure) {
  const auto told = [this, listing, failure](std::exception_ptr closing) {
    SftpOutcome outcome;
    outcome.failure = failure ? failure : closing;
    if (!outcome.failure) outcome.entries = std::move(listing->entries);
    hand_over(std::move(listing->done), std::move(outcome));
  };
  if (listing->handle.empty() || !can_take_requests()) return told(nullptr);
  std::string payload;
  put_string(payload, std::exchange(listing->handle, {}));
  Request close;
  close.what = "close " + listing->path;
  close.on_failure = told;
  close.on_reply = [told, path = listing->path](const Reply& reply) {
    expect_ok(reply.type, reply.body, "close " + path);
    told(nullptr);
  };
  send_request(kClose, payload, std::move(close));
}

void SftpClient::start_upload(LocalFileReader& local, const std::string& remote, CreateMode mode, SftpDone done) {
  UploadPlan plan;
  plan.mode = mode;
  start_planned_upload(local, remote, std::move(plan), std::move(done));
}

void SftpClient::start_planned_upload(LocalFileReader& local, const std::string& remote, UploadPlan plan,
                                      SftpDone done) {
  start_any_upload(local, remote, std::move(plan), nullptr, std::move(done));
}

void SftpClient::start_split_upload(LocalFileReader& local, const std::string& remote, UploadPlan plan,
                                    std::shared_ptr<SplitCopy> split, SftpDone done) {
  start_any_upload(local, remote, std::move(plan), std::move(split), std::move(done));
}

void SftpClient::start_any_upload(LocalFileReader& local, const std::string& remote, UploadPlan plan,
                                  std::shared_ptr<SplitCopy> split, SftpDone done) {
  engine_.begin_operation();
  if (!can_take_requests()) {
    hand_over(std::move(done), SftpOutcome{engine_.given_up_failure(), {}});
    return;
  }
  std::uint64_t expected_size = 0;
  try {
    expected_size = local.stamp().size;
  } catch (const Failure&) {
    hand_over(std::move(done), SftpOutcome{std::current_exception(), {}});
    return;
  }
  Upload& upload = uploads_.emplace_back();
  upload.local = &local;
  upload.remote = remote;
  upload.done = std::move(done);
  upload.plan = std::move(plan);
  upload.expected_size = split ? split->size() : expected_size;
  if (split) split->joins(this);
  upload.split = std::move(split);
  if (checks_content(upload)) {
    if (upload.split) {
      upload.split->keep_digests();
      upload.digests = upload.split->digests();
    } else {
      upload.digests = std::make_shared<BlockDigests>(upload.expected_size);
    }
  }
  // Only a part that holds some of the file and not more than all of it.
  if (upload.plan.continue_at == 0 || upload.plan.continue_at > upload.expected_size) {
    upload.plan.continue_at = 0;
    return send_open(upload);
  }
  send_lstat_to_continue(upload);
}

void SftpClient::start_range_writer(std::shared_ptr<SplitCopy> split) {
  if (!can_take_requests() || !split->joins(this)) return;
  Upload& upload = uploads_.emplace_back();
  upload.local = &split->local();
  upload.remote = split->remote();
  upload.expected_size = split->size();
  upload.digests = split->digests();
  upload.split = std::move(split);
  upload.range_writer = true;
  upload.split->writer_joined();
  ++range_writers_;
  // The name is looked at before it is opened, and the handle before it is
  // written to: a link someone put at the name since the copy was created is
  // never written through. The LSTAT and the open go together; the writing
  // waits for the FSTAT, one round trip, while the other writers go on.
  std::string lstat_payload;
  put_string(lstat_payload, upload.remote);
  send_upload_request(upload, kLstat, lstat_payload, "lstat " + upload.remote, [](Upload& statted, const Reply& reply) {
    const std::string what = "lstat " + statted.remote;
    RemoteAttributes attributes;
    try {
      attributes = expect_attributes(reply.type, reply.body, what);
    } catch (const SftpFailure& refused) {
      // A server that will not say leaves it to the FSTAT; one that has lost
      // the name fails the open that follows.
      if (refused.status() == kSftpPermissionDenied || refused.status() == kSftpOperationUnsupported) return;
      throw;
    }
    check_joined_copy(statted, attributes, what);
  });
  std::string payload;
  put_string(payload, upload.remote);
  // The file the first writer created: never created here, never truncated.
  put_u32(payload, kOpenWrite);
  put_u32(payload, 0);
  send_upload_request(upload, kOpen, payload, "open " + upload.remote, [this](Upload& opened, const Reply& reply) {
    opened.handle = expect_handle(reply.type, reply.body, "open " + opened.remote);
    if (opened.failure) {
      // The LSTAT failed the writer meanwhile: the handle only goes.
      std::string close_payload;
      put_string(close_payload, opened.handle);
      send_upload_request(opened, kClose, close_payload, "close " + opened.remote, [](Upload&, const Reply&) {});
      return;
    }
    opened.phase = UploadPhase::kChecking;
    std::string fstat_payload;
    put_string(fstat_payload, opened.handle);
    send_upload_request(opened, kFstat, fstat_payload, "stat of the open " + opened.remote,
                        [](Upload& statted, const Reply& stat_reply) {
                          if (statted.phase != UploadPhase::kChecking) return;
                          const std::string what = "stat of the open " + statted.remote;
                          try {
                            check_joined_copy(statted, expect_attributes(stat_reply.type, stat_reply.body, what), what);
                          } catch (const SftpFailure& refused) {
                            // Not told: the LSTAT before the open is what there is.
                            if (refused.status() != kSftpPermissionDenied &&
                                refused.status() != kSftpOperationUnsupported) {
                              throw;
                            }
                          }
                          statted.phase = UploadPhase::kWriting;
                        });
  });
}

void SftpClient::check_joined_copy(const Upload& upload, const RemoteAttributes& attributes, const std::string& what) {
  std::string problem;
  if (attributes.type == RemoteType::kLink) {
    problem = "the name holds a link, not the copy being written";
  } else if (attributes.type == RemoteType::kFolder || attributes.type == RemoteType::kOther) {
    problem = "the name holds no regular file, not the copy being written";
  } else if (attributes.size && *attributes.size > upload.expected_size) {
    problem = "it holds " + std::to_string(*attributes.size) + " bytes, more than the " +
              std::to_string(upload.expected_size) + " of the copy being written: it is another file";
  }
  if (problem.empty()) return;
  const auto failure = std::make_exception_ptr(Failure(what + ": " + problem + "; nothing was written to it"));
  upload.split->fail_as_not_the_copy(failure);
  std::rethrow_exception(failure);
}

void SftpClient::send_lstat_to_continue(Upload& upload) {
  // Asked before anything opens the name: a link there (to a device, to a
  // file elsewhere) is never opened, whatever it points to.
  std::string payload;
  put_string(payload, upload.remote);
  send_upload_request(upload, kLstat, payload, "lstat " + upload.remote, [this](Upload& statted, const Reply& reply) {
    RemoteAttributes attributes;
    try {
      attributes = expect_attributes(reply.type, reply.body, "lstat " + statted.remote);
    } catch (const SftpFailure&) {
      return start_over(statted);  // gone, most likely
    }
    // A part longer than the whole local file is no beginning of it, and
    // writing the rest would leave its tail beyond the copy's end.
    if (attributes.type != RemoteType::kFile || !attributes.size || *attributes.size < statted.plan.continue_at ||
        *attributes.size > statted.expected_size) {
      return start_over(statted);
    }
    send_open_to_continue(statted);
  });
}

void SftpClient::send_open_to_continue(Upload& upload) {
  std::string payload;
  put_string(payload, upload.remote);
  // Neither created nor truncated: the part as it is, or nothing.
  put_u32(payload, kOpenRead | kOpenWrite);
  put_u32(payload, 0);
  send_upload_request(upload, kOpen, payload, "open " + upload.remote, [this](Upload& opened, const Reply& reply) {
    try {
      opened.handle = expect_handle(reply.type, reply.body, "open " + opened.remote);
    } catch (const SftpFailure&) {
      return start_over(opened);
    }
    opened.phase = UploadPhase::kChecking;
    // Everything is asked of the open handle, which is what the rest is
    // written to: whatever took the name since the lstat is what is checked.
    std::string fstat_payload;
    put_string(fstat_payload, opened.handle);
    send_upload_request(opened, kFstat, fstat_payload, "stat of the open " + opened.remote,
                        [this](Upload& statted, const Reply& stat_reply) {
                          if (statted.phase != UploadPhase::kChecking) return;
                          try {
                            const RemoteAttributes attributes =
                                expect_attributes(stat_reply.type, stat_reply.body, "stat of the open " + statted.remote);
                            if (attributes.type != RemoteType::kFile || !attributes.size ||
                                *attributes.size < statted.plan.continue_at ||
                                *attributes.size > statted.expected_size) {
                              statted.check_failed = true;
                            }
                          } catch (const SftpFailure&) {
                            statted.check_failed = true;
                          }
                          if (statted.unanswered == 0) checks_answered(statted);
                        });
    for (const ByteRange& range : opened.plan.check) {
      if (range.length == 0) continue;
      if (range.offset + range.length > opened.plan.continue_at) {
        throw Failure("checking " + opened.remote + ": a range beyond where the copy would go on");
      }
      for (std::uint64_t done = 0; done < range.length; done += engine_.read_size()) {
        send_check_read(opened, range.offset + done, std::min<std::uint64_t>(engine_.read_size(), range.length - done));
      }
    }
  });
}

void SftpClient::send_check_read(Upload& upload, std::uint64_t offset, std::uint64_t length) {
  std::string payload;
  put_string(payload, upload.handle);
  put_u64(payload, offset);
  put_u32(payload, static_cast<std::uint32_t>(length));
  send_upload_request(upload, kRead, payload, "read " + upload.remote,
                      [this, offset, length](Upload& read, const Reply& reply) {
    if (read.phase != UploadPhase::kChecking) return;
    if (!read.check_failed) {
      std::string_view data;
      try {
        data = expect_data(reply.type, reply.body, "read " + read.remote);
      } catch (const SftpFailure&) {
        read.check_failed = true;  // the end of the part, or a refusal
      }
      if (!read.check_failed) {
        if (data.empty() || data.size() > length) {
          read.check_failed = true;
        } else {
          std::string local(data.size(), '\0');
          const std::size_t got = read.local->read_at(offset, local.data(), local.size());
          if (got != data.size() || std::string_view(local) != data) {
            read.check_failed = true;
          } else if (data.size() < length) {
            // A server may answer a read with less than was asked.
            send_check_read(read, offset + data.size(), length - data.size());
          }
        }
      }
    }
    if (read.unanswered == 0) checks_answered(read);
  });
}

void SftpClient::checks_answered(Upload& upload) {
  if (upload.check_failed) return start_over(upload);
  if (upload.digests) hash_local_prefix(upload, upload.plan.continue_at);
  upload.local->seek(upload.plan.continue_at);
  upload.continued_at = upload.plan.continue_at;
  start_writing(upload, upload.plan.continue_at);
}

void SftpClient::start_over(Upload& upload) {
  if (upload.phase == UploadPhase::kChecking) {
    // Its answer does not matter: the exclusive create that follows tells.
    std::string payload;
    put_string(payload, upload.handle);
    send_upload_request(upload, kClose, payload, "close " + upload.remote, [](Upload&, const Reply&) {});
  }
  upload.phase = UploadPhase::kOpening;
  upload.handle.clear();
  upload.plan.continue_at = 0;
  upload.check_failed = false;
  upload.offset = 0;
  // What was confirmed of the part no longer counts.
  if (upload.plan.on_flushed) upload.plan.on_flushed(0);
  if (upload.digests) upload.digests->reset();
  upload.local->seek(0);
  send_open(upload);
}

void SftpClient::hash_local_prefix(Upload& upload, std::uint64_t end) {
  // The one case where bytes of the file are read twice: those below the
  // cut were sent by an earlier run, and the check covers the whole copy.
  std::string chunk(kPrefixHashChunk, '\0');
  for (std::uint64_t offset = 0; offset < end;) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), end - offset));
    const std::size_t got = upload.local->read_at(offset, chunk.data(), wanted);
    if (got == 0) {
      throw Failure("reading the file for " + upload.remote + ": it ended at byte " + std::to_string(offset) +
                    ", before the part on the server");
    }
    upload.digests->add(offset, std::string_view(chunk.data(), got));
    offset += got;
  }
}

void SftpClient::start_writing(Upload& upload, std::uint64_t offset) {
  upload.phase = UploadPhase::kWriting;
  upload.offset = offset;
  upload.next_flush_at = offset + upload.plan.flush_every;
  if (upload.split) {
    upload.split->start_at(offset);
    upload.range_end = offset;
  }
}

void SftpClient::send_open(Upload& upload) {
  std::string payload;
  put_string(payload, upload.remote);
  // Exclusively, a link at the name is never followed: the open fails.
  put_u32(payload, upload.plan.mode == CreateMode::kCreateNew ? kOpenWrite | kOpenCreate | kOpenExclusive
                                                         : kOpenWrite | kOpenCreate | kOpenTruncate);
  put_u32(payload, 0);  // no attributes: the server's default mode and umask
  send_upload_request(upload, kOpen, payload, "open " + upload.remote, [this](Upload& opened, const Reply& reply) {
    try {
      opened.handle = expect_handle(reply.type, reply.body, "open " + opened.remote);
    } catch (const SftpFailure& refused) {
      // Servers answer an exclusive create onto a taken name in several ways.
      const bool name_taken = refused.status() == kSftpFailure || refused.status() == kSftpFileAlreadyExists ||
                              refused.status() == kSftpPermissionDenied;
      if (opened.plan.mode != CreateMode::kCreateNew || opened.removed_what_was_there || !name_taken) throw;
      // Whatever holds the name (a copy a broken run left, or a link someone
      // put there) goes, a link itself and never what it points to; then the
      // create is tried once more. The remove's own answer does not matter:
      // the second create tells.
      opened.removed_what_was_there = true;
      std::string remove_payload;
      put_string(remove_payload, opened.remote);
      send_upload_request(opened, kRemove, remove_payload, "remove " + opened.remote,
                          [](Upload&, const Reply&) {});
      send_open(opened);
      return;
    }
    start_writing(opened, 0);
  });
}

SftpClient::Request SftpClient::upload_request(Upload& upload, std::string what,
                                               std::function<void(Upload&, const Reply&)> on_reply) {
  Upload* owner = &upload;
  ++upload.unanswered;
  Request request;
  request.what = std::move(what);
  request.on_reply = [this, owner, on_reply = std::move(on_reply)](const Reply& reply) {
    --owner->unanswered;
    try {
      on_reply(*owner, reply);
    } catch (const Failure&) {
      // A refusal (a full disk, say) stops the sending early.
      upload_failed(*owner, std::current_exception());
      return;
    }
    finish_if_answered(*owner);
  };
  // Only a session given up gets here: nothing more is sent, so the write
  // data still counted in flight no longer matters.
  request.on_failure = [this, owner](std::exception_ptr failure) {
    --owner->unanswered;
    upload_failed(*owner, failure);
  };
  return request;
}

void SftpClient::send_upload_request(Upload& upload, std::uint8_t type, const std::string& payload, std::string what,
                                     std::function<void(Upload&, const Reply&)> on_reply, bool ahead) {
  send_request(type, payload, upload_request(upload, std::move(what), std::move(on_reply)), ahead);
}

void SftpClient::upload_failed(Upload& upload, std::exception_ptr failure) {
  if (!upload.failure) {
    upload.failure = failure;
    // Only the open is answered while the upload is opening; a failure of the
    // session itself is no refusal.
    upload.open_refused = upload.phase == UploadPhase::kOpening && is_server_refusal(failure);
    // A range writer whose open was refused (the server at its limit of open
    // files, say) wrote nothing: the others write its share.
    if (upload.split && !(upload.range_writer && upload.open_refused)) upload.split->fail(failure);
    // Another writer found something else than the copy at its name.
    if (upload.split && !upload.range_writer && upload.split->name_not_the_copy()) upload.remove_name = true;
  }
  if (upload.phase != UploadPhase::kClosing) {
    const bool has_handle = upload.phase == UploadPhase::kWriting || upload.phase == UploadPhase::kChecking ||
                            upload.phase == UploadPhase::kAwaitingRanges;
    upload.phase = UploadPhase::kClosing;
    // A handle is closed whatever went wrong: the server keeps only so many.
    if (has_handle && !engine_.given_up()) {
      std::string payload;
      put_string(payload, upload.handle);
      send_upload_request(upload, kClose, payload, "close " + upload.remote, [](Upload& closed, const Reply& reply) {
        expect_ok(reply.type, reply.body, "close " + closed.remote);
      });
    }
  }
  finish_if_answered(upload);
}

void SftpClient::finish_if_answered(Upload& upload) {
  if (upload.phase != UploadPhase::kClosing || upload.unanswered > 0) return;
  if (upload.range_writer) {
    upload.split->writer_left();
    --range_writers_;
    return forget(upload);
  }
  // The copy's other writers may still be writing to it; in a session given
  // up nothing more is answered, and no copy is whole.
  if (upload.split && upload.split->joined_writers() > 0 && !engine_.given_up()) return;
  after_last_answers(upload);
}

void SftpClient::after_last_answers(Upload& upload) {
  // In a session given up nothing more goes out: the outcome is the failure.
  if (!engine_.given_up()) {
    if (!upload.failure && upload.plan.verify == VerifyMode::kContent && upload.check == CopyCheck::kSize &&
        content_comparable(upload)) {
      // The server's digests were not to be had: the copy is read back.
      if (!upload.read_open_sent) return send_open_to_read_back(upload);
      if (!upload.read_back) {
        upload.read_back = std::make_unique<ReadBackCheck>(*upload.digests);
        upload.phase = UploadPhase::kReadingBack;  // feed_writes() sends the reads
        return;
      }
    }
    if (!upload.read_handle.empty()) {
      std::string payload;
      put_string(payload, upload.read_handle);
      upload.read_handle.clear();
      return send_upload_request(upload, kClose, payload, "close " + upload.remote + " read back",
                                 [](Upload&, const Reply&) {});
    }
    if (upload.remove_name) {
      upload.remove_name = false;
      std::string payload;
      put_string(payload, upload.remote);
      // Its answer does not matter: the next run's exclusive create tells.
      return send_upload_request(upload, kRemove, payload, "remove " + upload.remote, [](Upload&, const Reply&) {});
    }
  }
  SftpOutcome outcome;
  if (upload.failure) {
    outcome.failure = upload.failure;
    outcome.open_refused = upload.open_refused;
    outcome.ranges_refused = upload.split && upload.split->joined_write_refused();
  } else {
    outcome.attributes = upload.attributes;
    outcome.continued_at = upload.continued_at;
    outcome.check = upload.check;
    outcome.attributes_of_handle = upload.attributes_of_handle;
    if (outcome.check == CopyCheck::kSize && upload.digests && upload.expected_size == 0 &&
        upload.attributes.size == std::uint64_t{0}) {
      outcome.check = CopyCheck::kEmpty;
    }
  }
  hand_over(std::move(upload.done), std::move(outcome));
  forget(upload);
}

void SftpClient::forget(const Upload& done) {
  const auto found = std::find_if(uploads_.begin(), uploads_.end(), [&](const Upload& each) { return &each == &done; });
  if (found != uploads_.end()) uploads_.erase(found);
}

void SftpClient::feed_writes() {
  budget_wake_.reset();
  if (engine_.given_up()) return;
  for (auto upload = uploads_.begin(); upload != uploads_.end();) {
    Upload& current = *upload++;
    if (current.split && !current.range_writer) advance_split_copy(current);
  }
  for (auto upload = uploads_.begin(); upload != uploads_.end();) {
    Upload& current = *upload++;
    if (current.phase == UploadPhase::kReadingBack) {
      if (!queue_read_back(current)) return;
      continue;
    }
    if (current.phase != UploadPhase::kWriting || current.awaiting_first_write) continue;
    // Oldest first: a file that cannot have room waits, and so do the later ones.
    for (;;) {
      bool room = false;
      try {
        room = queue_write(current);
      } catch (const Failure&) {
        upload_failed(current, std::current_exception());
        break;
      }
      if (!room) return;
      if (current.phase != UploadPhase::kWriting || current.awaiting_first_write) break;
    }
  }
}

bool SftpClient::has_room_for(std::size_t block) {
  if (bytes_in_flight_ > 0 && bytes_in_flight_ + block > options_.bytes_in_flight) return false;
  return rate_allows(block);
}

bool SftpClient::has_room_for_read(std::size_t length) {
  if (read_bytes_in_flight_ > 0 && read_bytes_in_flight_ + length > kMaxReadBackInFlight) return false;
  return rate_allows(length);
}

bool SftpClient::rate_allows(std::size_t bytes) {
  RateBudget* const budget = options_.rate_budget.get();
  if (budget != nullptr && budget->available() < std::min<std::uint64_t>(bytes, budget->burst())) {
    budget_wake_ = budget->when_available(bytes);
    return false;
  }
  return true;
}

void SftpClient::queue_write_request(Upload& upload, Outgoing packet, std::uint64_t offset, std::size_t filled,
                                     std::function<void(Upload&)> on_written) {
  const std::size_t header_size = write_header_size(upload.handle.size());
  const std::uint32_t id = engine_.take_id();
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(header_size - 4 + filled));
  put_u8(header, kWrite);
  put_u32(header, id);
  put_string(header, upload.handle);
  put_u64(header, offset);
  put_u32(header, static_cast<std::uint32_t>(filled));
  std::copy(header.begin(), header.end(), packet.bytes.get());
  packet.size = header_size + filled;
  bytes_in_flight_ += filled;
  if (options_.rate_budget) options_.rate_budget->take(filled);
  engine_.send_prepared(std::move(packet), id, upload_request(upload, "write " + upload.remote,
                                      [this, filled, on_written = std::move(on_written)](Upload& written, const Reply& reply) {
                                        bytes_in_flight_ -= filled;
                                        try {
                                          expect_ok(reply.type, reply.body, "write " + written.remote);
                                        } catch (const SftpFailure&) {
                                          if (written.awaiting_first_write) {
                                            written.split->note_first_joined_write_refused();
                                          }
                                          throw;
                                        }
                                        if (on_written) on_written(written);
                                      }));
}

bool SftpClient::queue_write(Upload& upload) {
  if (upload.split) return queue_range_write(upload);
  // Small files are read into buffers of their own size, one read each, so
  // that many of them in flight take little memory.
  const std::uint64_t left = upload.expected_size > upload.offset ? upload.expected_size - upload.offset : 0;
  const std::size_t block = static_cast<std::size_t>(
      std::min<std::uint64_t>(engine_.write_size(), std::max<std::uint64_t>(left + 1, kSmallestRead)));
  if (!has_room_for(block)) return false;

  // The file's bytes are read straight into the request, which goes out as
  // it is: no copy on the way.
  const std::size_t header_size = write_header_size(upload.handle.size());
  Outgoing packet = engine_.buffer_for(header_size + block);
  const std::size_t filled = upload.local->read(packet.bytes.get() + header_size, block);
  if (filled == 0) {
    engine_.keep_for_reuse(std::move(packet));
    finish_sending(upload);
    return true;
  }
  // Hashed as it goes out, up to the size the file had: a file that grew
  // meanwhile fails the size check, whatever its digests.
  if (upload.digests && upload.offset < upload.expected_size) {
    const auto hashed = static_cast<std::size_t>(std::min<std::uint64_t>(filled, upload.expected_size - upload.offset));
    upload.digests->add(upload.offset, std::string_view(packet.bytes.get() + header_size, hashed));
  }
  queue_write_request(upload, std::move(packet), upload.offset, filled, nullptr);
  upload.offset += filled;

  if (filled < block) {
    finish_sending(upload);
  } else if (upload.plan.flush_every > 0 && flushes() && upload.offset >= upload.next_flush_at) {
    // The server takes requests in order: when the flush is answered, every
    // write before it was answered too, so a failed one has failed the
    // upload already, and the length is on the server's disk.
    send_flush_on_the_way(upload, upload.offset, false);
  }
  return true;
}

bool SftpClient::queue_range_write(Upload& upload) {
  SplitCopy& split = *upload.split;
  if (upload.offset == upload.range_end) {
    // A range is taken only with room to start writing it: one held back by
    // the data or rate budget would hold back what every flush confirms.
    if (!split.failure() && split.left_to_hand_out() > 0 && !has_room_for(engine_.write_size())) return false;
    std::optional<ByteRange> range;
    if (!split.failure()) range = split.take_range();
    if (!range) {
      ranges_done(upload);
      return true;
    }
    upload.offset = range->offset;
    upload.range_end = range->offset + range->length;
  }
  const std::size_t block = static_cast<std::size_t>(std::min<std::uint64_t>(engine_.write_size(), upload.range_end - upload.offset));
  if (!has_room_for(block)) return false;
  const std::size_t header_size = write_header_size(upload.handle.size());
  Outgoing packet = engine_.buffer_for(header_size + block);
  const std::uint64_t offset = upload.offset;
  const std::size_t filled = upload.local->read_to_send_at(offset, packet.bytes.get() + header_size, block);
  if (filled < block) {
    engine_.keep_for_reuse(std::move(packet));
    // Each range is written where it belongs: a file that got shorter would
    // leave a hole that its size could hide.
    throw Failure("reading the file for " + upload.remote + ": it ended at byte " + std::to_string(offset + filled) +
                  ", before the " + std::to_string(split.size()) + " bytes it had when its sending began");
  }
  if (upload.digests) upload.digests->add(offset, std::string_view(packet.bytes.get() + header_size, filled));
  // A session that joins sends one write and waits for its answer before
  // the rest: a server that takes no copy written through several handles
  // (rclone's waits a second for each write out of order before it refuses
  // it) refuses one write then, not a window full of them.
  const bool first = upload.range_writer && !upload.first_write_sent;
  upload.first_write_sent = true;
  upload.awaiting_first_write = first;
  queue_write_request(upload, std::move(packet), offset, filled, [offset, filled](Upload& written) {
    written.awaiting_first_write = false;
    written.split->written(offset, filled);
  });
  upload.offset += filled;
  return true;
}

void SftpClient::ranges_done(Upload& upload) {
  if (!upload.range_writer) {
    upload.phase = UploadPhase::kAwaitingRanges;
    return advance_split_copy(upload);
  }
  upload.phase = UploadPhase::kClosing;
  std::string payload;
  put_string(payload, upload.handle);
  send_upload_request(upload, kClose, payload, "close " + upload.remote, [](Upload& closed, const Reply& reply) {
    expect_ok(reply.type, reply.body, "close " + closed.remote);
  });
}

void SftpClient::advance_split_copy(Upload& upload) {
  SplitCopy& split = *upload.split;
  if (upload.phase == UploadPhase::kClosing) return finish_if_answered(upload);
  if (upload.phase != UploadPhase::kWriting && upload.phase != UploadPhase::kAwaitingRanges) return;
  if (split.failure()) return upload_failed(upload, split.failure());
  // Every byte below the prefix was answered, whichever session wrote it:
  // the flush of this handle puts it all on the server's disk.
  const std::uint64_t prefix = split.written_prefix();
  if (upload.plan.flush_every > 0 && flushes() && prefix >= upload.next_flush_at && prefix < split.size()) {
    send_flush_on_the_way(upload, prefix, true);
  }
  if (upload.phase == UploadPhase::kAwaitingRanges && split.all_written() && split.joined_writers() == 0) {
    finish_sending(upload);
  }
}

void SftpClient::send_flush_on_the_way(Upload& upload, std::uint64_t length, bool ahead) {
  upload.next_flush_at = length + upload.plan.flush_every;
  std::string payload;
  put_string(payload, "fsync@openssh.com");
  put_string(payload, upload.handle);
  send_upload_request(upload, kExtended, payload, "fsync " + upload.remote, [length](Upload& flushed, const Reply& reply) {
    expect_ok(reply.type, reply.body, "fsync " + flushed.remote);
    // A flush sent ahead may be answered before one sent earlier: only a
    // longer length tells anything new.
    if (flushed.failure || length <= flushed.confirmed_flush) return;
    flushed.confirmed_flush = length;
    if (flushed.plan.on_flushed) flushed.plan.on_flushed(length);
  }, ahead);
}

void SftpClient::finish_sending(Upload& upload) {
  // The flush, the close and the stat follow the writes without waiting: the
  // server handles them in order, so the stat sees the closed copy.
  upload.phase = UploadPhase::kClosing;
  if (flushes()) {
    std::string payload;
    put_string(payload, "fsync@openssh.com");
    put_string(payload, upload.handle);
    send_upload_request(upload, kExtended, payload, "fsync " + upload.remote, [](Upload& flushed, const Reply& reply) {
      expect_ok(reply.type, reply.body, "fsync " + flushed.remote);
    });
  }
  // The open file's size too, for servers that let an account write but
  // refuse it the stat of a name. Its failure is no failure of the upload:
  // the stat of the copy decides.
  std::string fstat_payload;
  put_string(fstat_payload, upload.handle);
  send_upload_request(upload, kFstat, fstat_payload, "stat of the open " + upload.remote,
                      [](Upload& statted, const Reply& reply) {
                        try {
                          statted.open_file_attributes =
                              expect_attributes(reply.type, reply.body, "stat of the open " + statted.remote);
                        } catch (const SftpFailure&) {
                        }
                      });
  std::string close_payload;
  put_string(close_payload, upload.handle);
  send_upload_request(upload, kClose, close_payload, "close " + upload.remote, [](Upload& closed, const Reply& reply) {
    expect_ok(reply.type, reply.body, "close " + closed.remote);
  });
  // The name, not what it may lead to: a link put at the temporary name
  // while the copy was written shows as a link.
  std::string lstat_payload;
  put_string(lstat_payload, upload.remote);
  send_upload_request(upload, kLstat, lstat_payload, "lstat " + upload.remote, [](Upload& statted, const Reply& reply) {
    const std::string what = "lstat " + statted.remote;
    try {
      statted.attributes = expect_attributes(reply.type, reply.body, what);
    } catch (const SftpFailure& refused) {
      const bool stat_refused = refused.status() == kSftpPermissionDenied ||
                                refused.status() == kSftpOperationUnsupported;
      if (!stat_refused || !statted.open_file_attributes || !statted.open_file_attributes->size) throw;
      statted.attributes = *statted.open_file_attributes;
      statted.attributes_of_handle = true;
      return;
    }
    const RemoteType type = statted.attributes.type;
    if (type == RemoteType::kFile || type == RemoteType::kUnknown) return;
    // A folder is not ours to remove; anything else at the copy's name is
    // removed itself, never followed, so that the next run's create is free.
    statted.remove_name = type != RemoteType::kFolder;
    const std::string held = type == RemoteType::kLink     ? "a link"
                             : type == RemoteType::kFolder ? "a folder"
                                                           : "something other than a regular file";
    throw Failure(what + ": the name holds " + held + ", not the copy that was written" +
                  (statted.remove_name ? "; it is removed" : ""));
  });
  if (asks_for_server_digests(upload)) {
    send_server_digest_request(upload);
  } else if (upload.digests && upload.plan.verify == VerifyMode::kContent && upload.expected_size > 0) {
    // Opened right behind the close and the LSTAT: the reading waits for
    // their answers, not for another round trip.
    send_open_to_read_back(upload);
  }
}

bool SftpClient::checks_content(const Upload& upload) const {
  switch (upload.plan.verify) {
    case VerifyMode::kSize:
      return false;
    case VerifyMode::kContent:
      return true;
    case VerifyMode::kAuto:
      return engine_.extensions().digests;
  }
  return false;
}

bool SftpClient::asks_for_server_digests(const Upload& upload) const {
  return upload.digests && engine_.extensions().digests && upload.expected_size > 0 &&
         upload.expected_size <= kLargestCopyForDigests;
}

bool SftpClient::content_comparable(const Upload& upload) const {
  return upload.digests && upload.digests->complete() && upload.attributes.size &&
         *upload.attributes.size == upload.expected_size && upload.expected_size > 0;
}

namespace {

std::string differs_text(const std::string& remote, std::size_t block, std::uint64_t size, const std::string& how) {
  return "the copy " + remote + " on the server differs from the bytes sent in " + block_text(block, size) + " (" +
         how + "); it is not put in place";
}

}  // namespace

void SftpClient::send_server_digest_request(Upload& upload) {
  std::string payload;
  put_string(payload, "check-file-name");
  put_string(payload, upload.remote);
  put_string(payload, "sha256");
  put_u64(payload, 0);  // from the first byte
  put_u64(payload, 0);  // to the last
  put_u32(payload, static_cast<std::uint32_t>(BlockDigests::kBlockSize));
  send_upload_request(upload, kExtended, payload, "check-file-name " + upload.remote,
                      [this](Upload& checked, const Reply& reply) { server_digests_answered(checked, reply); });
}

void SftpClient::server_digests_answered(Upload& upload, const Reply& reply) {
  if (upload.failure || !content_comparable(upload)) return;
  const std::string what = "check-file-name " + upload.remote;
  // An answer that is no digest of each MiB of the copy tells nothing: the
  // copy's check stays at its size, and in content mode it is read back once
  // the last answers are in (after_last_answers).
  if (reply.type != kExtendedReply) {
    try {
      expect_ok(reply.type, reply.body, what);
    } catch (const SftpFailure& refused) {
      if (refused.status() == kSftpOperationUnsupported) engine_.forget_digests();
    }
    return;
  }
  Fields fields(reply.body, what);
  if (fields.string() != "sha256") return;
  const std::string_view digests = fields.rest();
  const std::size_t blocks = upload.digests->block_count();
  if (digests.size() != blocks * sizeof(Sha256)) return;
  std::vector<Sha256> found(blocks);
  for (std::size_t block = 0; block < blocks; ++block) {
    std::copy_n(digests.data() + block * sizeof(Sha256), sizeof(Sha256), found[block].data());
  }
  if (const auto differs = first_block_that_differs(*upload.digests, found)) {
    throw Failure(differs_text(upload.remote, *differs, upload.expected_size, "the server's SHA-256 of it"));
  }
  upload.check = CopyCheck::kServerDigest;
}

void SftpClient::send_open_to_read_back(Upload& upload) {
  upload.read_open_sent = true;
  std::string payload;
  put_string(payload, upload.remote);
  // Through a handle of its own, opened once every handle that wrote the copy
  // is closed: a server may share a file open for writing with no reader.
  put_u32(payload, kOpenRead);
  put_u32(payload, 0);
  send_upload_request(upload, kOpen, payload, "open " + upload.remote + " to read it back",
                      [](Upload& opened, const Reply& reply) {
                        opened.read_handle =
                            expect_handle(reply.type, reply.body, "open " + opened.remote + " to read it back");
                      });
}

bool SftpClient::queue_read_back(Upload& upload) {
  while (upload.next_read < upload.expected_size) {
    const std::uint64_t length = std::min<std::uint64_t>(engine_.read_back_size(), upload.expected_size - upload.next_read);
    if (!has_room_for_read(static_cast<std::size_t>(length))) return false;
    send_read_back(upload, upload.next_read, length);
    upload.next_read += length;
  }
  return true;
}

void SftpClient::send_read_back(Upload& upload, std::uint64_t offset, std::uint64_t length) {
  std::string payload;
  put_string(payload, upload.read_handle);
  put_u64(payload, offset);
  put_u32(payload, static_cast<std::uint32_t>(length));
  read_bytes_in_flight_ += static_cast<std::size_t>(length);
  if (options_.rate_budget) options_.rate_budget->take(length);
  send_upload_request(upload, kRead, payload, "read " + upload.remote,
                      [this, offset, length](Upload& read, const Reply& reply) {
    read_bytes_in_flight_ -= static_cast<std::size_t>(length);
    if (read.failure || read.phase != UploadPhase::kReadingBack) return;
    const std::string what = "read " + read.remote;
    std::string_view data;
    try {
      data = expect_data(reply.type, reply.body, what);
    } catch (const SftpFailure& refused) {
      if (refused.status() != kSftpEof) throw;
      throw Failure(what + ": the copy ends at byte " + std::to_string(offset) + ", before the " +
                    std::to_string(read.expected_size) + " bytes the server reported for it");
    }
    if (data.empty() || data.size() > length) throw Failure(what + ": malformed reply from the server");
    try {
      read.read_back->add(offset, data);
    } catch (const std::logic_error&) {
      throw Failure(what + ": the server answered with bytes it had sent already");
    }
    if (const auto differs = read.read_back->difference()) {
      throw Failure(differs_text(read.remote, *differs, read.expected_size, "read back"));
    }
    // A server may answer with less than was asked: the rest is asked again.
    if (data.size() < length) send_read_back(read, offset + data.size(), length - data.size());
    if (read.read_back->matched()) {
      read.check = CopyCheck::kReadBack;
      read.phase = UploadPhase::kClosing;
    }
  });
}

void SftpClient::close() {
  // Uploads still on their way end with the session.
  engine_.close();
}

}  // namespace respaldo
