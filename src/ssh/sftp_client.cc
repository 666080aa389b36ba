#include "ssh/sftp_client.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "base/failure.h"
#include "fs/local_files.h"

namespace respaldo {
namespace {

// Message types and flags of SFTP version 3.
constexpr std::uint8_t kInit = 1;
constexpr std::uint8_t kVersion = 2;
constexpr std::uint8_t kOpen = 3;
constexpr std::uint8_t kClose = 4;
constexpr std::uint8_t kWrite = 6;
constexpr std::uint8_t kMkdir = 14;
constexpr std::uint8_t kStat = 17;
constexpr std::uint8_t kStatus = 101;
constexpr std::uint8_t kHandle = 102;
constexpr std::uint8_t kAttrs = 105;
constexpr std::uint8_t kExtended = 200;
constexpr std::uint8_t kExtendedReply = 201;

constexpr std::uint32_t kOpenWrite = 0x02;
constexpr std::uint32_t kOpenCreate = 0x08;
constexpr std::uint32_t kOpenTruncate = 0x10;

constexpr std::uint32_t kAttrSize = 0x1;
constexpr std::uint32_t kAttrUidGid = 0x2;
constexpr std::uint32_t kAttrPermissions = 0x4;
constexpr std::uint32_t kAttrTimes = 0x8;
constexpr std::uint32_t kAttrExtended = 0x80000000;

constexpr std::uint32_t kStatusOk = 0;

// Larger requests than the server takes would end the session; OpenSSH's
// server says what it takes through limits@openssh.com, and every server takes
// 32 KiB. Beyond 255 KiB nothing is gained.
constexpr std::uint32_t kLargestWrite = 255 * 1024;
// Write buffers kept for the next blocks once sent: as many as can be in
// flight, so that a long file allocates none after its first few megabytes.
constexpr std::size_t kSpareBuffers = SftpClient::kMaxBytesInFlight / (32 * 1024) + 2;
// A reply larger than this is no SFTP reply of ours.
constexpr std::uint32_t kLargestReply = 256 * 1024 + 1024;

void put_u8(std::string& out, std::uint8_t value) { out.push_back(static_cast<char>(value)); }

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

void put_u64(std::string& out, std::uint64_t value) {
  put_u32(out, static_cast<std::uint32_t>(value >> 32));
  put_u32(out, static_cast<std::uint32_t>(value));
}

void put_string(std::string& out, std::string_view value) {
  put_u32(out, static_cast<std::uint32_t>(value.size()));
  out.append(value);
}

// Reads the fields of a reply; a reply that ends early is a protocol failure.
class Fields {
 public:
  Fields(std::string_view data, std::string what) : data_(data), what_(std::move(what)) {}
  std::uint32_t u32() {
    need(4);
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(data_[i]);
    data_.remove_prefix(4);
    return value;
  }
  std::uint64_t u64() {
    const std::uint64_t high = u32();
    return (high << 32) | u32();
  }
  std::string string() {
    const std::uint32_t length = u32();
    need(length);
    std::string value(data_.substr(0, length));
    data_.remove_prefix(length);
    return value;
  }
  bool empty() const { return data_.empty(); }

 private:
  void need(std::size_t bytes) const {
    if (data_.size() < bytes) throw Failure(what_ + ": malformed reply from the server");
  }
  std::string_view data_;
  std::string what_;
};

const char* status_text(std::uint32_t status) {
  switch (status) {
    case 1: return "end of file";
    case 2: return "no such file";
    case 3: return "permission denied";
    case 4: return "failure";
    case 5: return "bad message";
    case 6: return "no connection";
    case 7: return "connection lost";
    case 8: return "operation unsupported";
    default: return "unknown error";
  }
}

RemoteAttributes read_attributes(Fields& fields) {
  RemoteAttributes attributes;
  const std::uint32_t flags = fields.u32();
  if (flags & kAttrSize) attributes.size = fields.u64();
  if (flags & kAttrUidGid) {
    fields.u32();
    fields.u32();
  }
  if (flags & kAttrPermissions) fields.u32();
  if (flags & kAttrTimes) {
    fields.u32();
    fields.u32();
  }
  if (flags & kAttrExtended) {
    const std::uint32_t count = fields.u32();
    for (std::uint32_t i = 0; i < count; ++i) {
      fields.string();
      fields.string();
    }
  }
  return attributes;
}

// Throws unless the reply is a STATUS of success.
void expect_ok(std::uint8_t type, const std::string& body, const std::string& what) {
  if (type != kStatus) throw Failure(what + ": unexpected reply from the server");
  Fields fields(body, what);
  const std::uint32_t status = fields.u32();
  if (status != kStatusOk) throw SftpFailure(what + ": " + status_text(status), status);
}

}  // namespace

SftpClient::SftpClient(Libssh2Connection& connection, SftpOptions options)
    : connection_(connection), options_(options) {
  try {
    start("opening the SFTP session");
  } catch (...) {
    if (channel_ != nullptr) libssh2_channel_free(channel_);
    channel_ = nullptr;
    throw;
  }
}

SftpClient::~SftpClient() {
  if (channel_ == nullptr) return;
  try {
    close();
  } catch (...) {
  }
}

void SftpClient::start(const std::string& what) {
  LIBSSH2_SESSION* session = connection_.session();
  channel_ = connection_.retry(
      [&] {
        return libssh2_channel_open_ex(session, "session", sizeof "session" - 1, LIBSSH2_CHANNEL_WINDOW_DEFAULT,
                                       LIBSSH2_CHANNEL_PACKET_DEFAULT, nullptr, 0);
      },
      what);
  if (channel_ == nullptr) throw connection_.failure(what);
  if (connection_.retry(
          [&] { return libssh2_channel_process_startup(channel_, "subsystem", sizeof "subsystem" - 1, "sftp", 4); },
          what) != 0) {
    throw connection_.failure(what + ": the server refused the sftp subsystem");
  }
  // What the server writes on the channel's error stream is of no use here, and
  // left unread it would fill the channel's window.
  libssh2_channel_handle_extended_data2(channel_, LIBSSH2_CHANNEL_EXTENDED_DATA_IGNORE);

  std::string init;
  put_u32(init, 5);
  put_u8(init, kInit);
  put_u32(init, 3);
  Outgoing packet = buffer_for(init.size());
  std::copy(init.begin(), init.end(), packet.bytes.get());
  packet.size = init.size();
  queue(std::move(packet));
  expect_reply();
  while (!version_) pump(what);

  Fields fields(version_->body, what);
  // The version reply has no request id: its first field, read as the id,
  // is the version.
  const std::uint32_t version = fields.u32();
  if (version < 3) throw Failure(what + ": the server speaks SFTP version " + std::to_string(version));
  while (!fields.empty()) {
    const std::string name = fields.string();
    fields.string();
    if (name == "fsync@openssh.com") has_fsync_ = true;
    if (name == "posix-rename@openssh.com") has_posix_rename_ = true;
    if (name == "limits@openssh.com") has_limits_ = true;
  }

  if (has_limits_) {
    std::string payload;
    put_string(payload, "limits@openssh.com");
    const Reply reply = wait_for(send_request(kExtended, payload), what);
    if (reply.type == kExtendedReply) {
      Fields limits(reply.body, what);
      limits.u64();  // largest packet
      limits.u64();  // largest read
      const std::uint64_t largest_write = limits.u64();
      if (largest_write >= 1024) {
        write_size_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(largest_write, kLargestWrite));
      }
    }
  }
}

SftpClient::Outgoing SftpClient::buffer_for(std::size_t capacity) {
  if (!spare_.empty() && spare_.back().capacity >= capacity) {
    Outgoing reused = std::move(spare_.back());
    spare_.pop_back();
    reused.size = 0;
    return reused;
  }
  Outgoing fresh;
  fresh.bytes.reset(new char[capacity]);
  fresh.capacity = capacity;
  return fresh;
}

void SftpClient::queue(Outgoing packet) {
  // Requests queued one after another leave together: a small file's write,
  // flush, close and stat go in one SSH packet rather than four, which spares
  // this end and the server a packet's work (and a system call or two) each.
  if (!outbox_.empty()) {
    Outgoing& last = outbox_.back();
    if (last.capacity - last.size >= packet.size) {
      std::copy_n(packet.bytes.get(), packet.size, last.bytes.get() + last.size);
      last.size += packet.size;
      keep_for_reuse(std::move(packet));
      return;
    }
  }
  outbox_.push_back(std::move(packet));
}

void SftpClient::keep_for_reuse(Outgoing buffer) {
  if (buffer.capacity >= write_size_ && spare_.size() < kSpareBuffers) spare_.push_back(std::move(buffer));
}

std::uint32_t SftpClient::send_request(std::uint8_t type, const std::string& payload) {
  const std::uint32_t id = next_id_++;
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(1 + 4 + payload.size()));
  put_u8(header, type);
  put_u32(header, id);
  Outgoing packet = buffer_for(header.size() + payload.size());
  char* end = std::copy(header.begin(), header.end(), packet.bytes.get());
  end = std::copy(payload.begin(), payload.end(), end);
  packet.size = static_cast<std::size_t>(end - packet.bytes.get());
  queue(std::move(packet));
  expect_reply();
  return id;
}

void SftpClient::expect_reply() {
  if (unanswered_++ == 0) waited_without_reply_ = {};
}

void SftpClient::throw_if_given_up() const {
  connection_.throw_if_given_up();
  if (given_up_) throw Failure("the SFTP session was given up: " + *given_up_);
}

void SftpClient::pump(const std::string& what) {
  throw_if_given_up();
  bool moved = false;
  while (!outbox_.empty()) {
    Outgoing& front = outbox_.front();
    const ssize_t sent =
        libssh2_channel_write_ex(channel_, 0, front.bytes.get() + outbox_sent_, front.size - outbox_sent_);
    if (sent == LIBSSH2_ERROR_EAGAIN) break;
    if (sent < 0) throw connection_.failure(what);
    if (sent == 0) break;  // the server's window is full
    moved = true;
    outbox_sent_ += static_cast<std::size_t>(sent);
    if (outbox_sent_ == front.size) {
      keep_for_reuse(std::move(front));
      outbox_.pop_front();
      outbox_sent_ = 0;
    }
  }

  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = libssh2_channel_read_ex(channel_, 0, buffer, sizeof buffer);
    if (got == LIBSSH2_ERROR_EAGAIN) break;
    if (got < 0) throw connection_.failure(what);
    if (got == 0) {
      if (libssh2_channel_eof(channel_)) throw Failure(what + ": the server ended the SFTP session");
      break;
    }
    moved = true;
    inbox_.append(buffer, static_cast<std::size_t>(got));
    // libssh2 takes in everything that has arrived before it returns data, so
    // a short read means nothing more is waiting; asking again would only cost
    // a system call.
    if (static_cast<std::size_t>(got) < sizeof buffer) break;
  }
  parse_inbox(what);
  if (moved) return;

  // The connection itself may be alive (its keepalives answered) while the
  // server's sftp-server answers nothing.
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> give_up_at;
  if (unanswered_ > 0) {
    const std::chrono::seconds limit = kSftpSilenceFactor * connection_.timeout();
    if (waited_without_reply_ >= limit) {
      given_up_ = what + ": no answer from the SFTP server for " + std::to_string(limit.count()) + " s";
      throw Failure(*given_up_);
    }
    give_up_at = started + (limit - waited_without_reply_);
  }
  // Each round takes in what has arrived, so the wait may end on an arrival
  // even while libssh2 waits to send.
  connection_.wait_for_socket(what, give_up_at, true);
  if (unanswered_ > 0) waited_without_reply_ += std::chrono::steady_clock::now() - started;
}

void SftpClient::parse_inbox(const std::string& what) {
  std::size_t at = 0;
  while (inbox_.size() - at >= 5) {
    Fields header(std::string_view(inbox_).substr(at, 4), what);
    const std::uint32_t length = header.u32();
    if (length < 1 || length > kLargestReply) throw Failure(what + ": malformed reply from the server");
    if (inbox_.size() - at < 4 + static_cast<std::size_t>(length)) break;
    const auto type = static_cast<std::uint8_t>(inbox_[at + 4]);
    std::string_view rest = std::string_view(inbox_).substr(at + 5, length - 1);
    if (type == kVersion) {
      version_ = Reply{type, std::string(rest)};
    } else {
      Fields fields(rest, what);
      const std::uint32_t id = fields.u32();
      replies_[id] = Reply{type, std::string(rest.substr(4))};
    }
    if (unanswered_ > 0) --unanswered_;
    waited_without_reply_ = {};
    at += 4 + length;
  }
  inbox_.erase(0, at);
}

std::optional<SftpClient::Reply> SftpClient::take(std::uint32_t id) {
  const auto found = replies_.find(id);
  if (found == replies_.end()) return std::nullopt;
  Reply reply = std::move(found->second);
  replies_.erase(found);
  return reply;
}

SftpClient::Reply SftpClient::wait_for(std::uint32_t id, const std::string& what) {
  for (;;) {
    if (auto reply = take(id)) return std::move(*reply);
    pump(what);
  }
}

RemoteAttributes SftpClient::stat(const std::string& path) {
  const std::string what = "stat " + path;
  std::string payload;
  put_string(payload, path);
  const Reply reply = wait_for(send_request(kStat, payload), what);
  if (reply.type == kAttrs) {
    Fields fields(reply.body, what);
    return read_attributes(fields);
  }
  expect_ok(reply.type, reply.body, what);
  throw Failure(what + ": unexpected reply from the server");
}

void SftpClient::mkdir(const std::string& path) {
  const std::string what = "mkdir " + path;
  std::string payload;
  put_string(payload, path);
  put_u32(payload, 0);  // no attributes: the server chooses the permissions
  const Reply reply = wait_for(send_request(kMkdir, payload), what);
  expect_ok(reply.type, reply.body, what);
}

void SftpClient::posix_rename(const std::string& from, const std::string& to) {
  const std::string what = "rename " + from + " to " + to;
  std::string payload;
  put_string(payload, "posix-rename@openssh.com");
  put_string(payload, from);
  put_string(payload, to);
  const Reply reply = wait_for(send_request(kExtended, payload), what);
  expect_ok(reply.type, reply.body, what);
}

std::string SftpClient::open_for_writing(const std::string& remote) {
  const std::string what = "open " + remote;
  std::string payload;
  put_string(payload, remote);
  put_u32(payload, kOpenWrite | kOpenCreate | kOpenTruncate);
  put_u32(payload, 0);  // no attributes: the server's default mode and umask
  const Reply reply = wait_for(send_request(kOpen, payload), what);
  if (reply.type != kHandle) {
    expect_ok(reply.type, reply.body, what);
    throw Failure(what + ": unexpected reply from the server");
  }
  Fields fields(reply.body, what);
  return fields.string();
}

std::size_t SftpClient::queue_write(const std::string& handle, std::uint64_t offset, LocalFileReader& reader,
                                    std::deque<std::uint32_t>& writes) {
  // The file's bytes are read straight into the request, which goes out as
  // it is: no copy on the way.
  const std::uint32_t id = next_id_;
  std::string header;
  put_u32(header, 0);  // length, known once the data is read
  put_u8(header, kWrite);
  put_u32(header, id);
  put_string(header, handle);
  put_u64(header, offset);
  put_u32(header, 0);  // data length, likewise
  Outgoing packet = buffer_for(header.size() + write_size_);
  const std::size_t filled = reader.read(packet.bytes.get() + header.size(), write_size_);
  if (filled == 0) {
    spare_.push_back(std::move(packet));
    return 0;
  }
  const auto patch_u32 = [&header](std::size_t at, std::size_t value) {
    std::string field;
    put_u32(field, static_cast<std::uint32_t>(value));
    header.replace(at, 4, field);
  };
  patch_u32(0, header.size() + filled - 4);
  patch_u32(header.size() - 4, filled);
  std::copy(header.begin(), header.end(), packet.bytes.get());
  packet.size = header.size() + filled;
  ++next_id_;
  queue(std::move(packet));
  expect_reply();
  writes.push_back(id);
  return filled;
}

RemoteAttributes SftpClient::upload(LocalFileReader& reader, const std::string& remote) {
  const std::string handle = open_for_writing(remote);

  // The first thing that went wrong, whichever request or the local file it
  // came from; every answer is still collected so that none is left behind.
  std::exception_ptr first_failure;
  const auto check = [&](const Reply& reply, const std::string& what) {
    try {
      expect_ok(reply.type, reply.body, what);
    } catch (const Failure&) {
      if (!first_failure) first_failure = std::current_exception();
    }
  };

  const std::string write_what = "write " + remote;
  std::deque<std::uint32_t> writes;  // unanswered, oldest first
  std::uint64_t offset = 0;
  bool all_read = false;
  while (!all_read && !first_failure) {
    while (!all_read && writes.size() * write_size_ < kMaxBytesInFlight) {
      std::size_t filled = 0;
      try {
        filled = queue_write(handle, offset, reader, writes);
      } catch (const Failure&) {
        first_failure = std::current_exception();
        break;
      }
      offset += filled;
      all_read = filled < write_size_;
    }
    if (all_read || first_failure) break;
    pump(write_what);
    // Answers are checked as they arrive, so a refusal (a full disk, say)
    // stops the sending early.
    while (!writes.empty()) {
      auto reply = take(writes.front());
      if (!reply) break;
      writes.pop_front();
      check(*reply, write_what);
    }
  }

  // The flush, the close and the stat follow the writes without waiting: the
  // server handles them in order, so the stat sees the closed copy.
  const bool complete = !first_failure;
  std::optional<std::uint32_t> fsync_id;
  if (complete && options_.fsync && has_fsync_) {
    std::string payload;
    put_string(payload, "fsync@openssh.com");
    put_string(payload, handle);
    fsync_id = send_request(kExtended, payload);
  }
  std::string close_payload;
  put_string(close_payload, handle);
  const std::uint32_t close_id = send_request(kClose, close_payload);
  std::optional<std::uint32_t> stat_id;
  if (complete) {
    std::string payload;
    put_string(payload, remote);
    stat_id = send_request(kStat, payload);
  }

  for (const std::uint32_t id : writes) check(wait_for(id, write_what), write_what);
  if (fsync_id) check(wait_for(*fsync_id, "fsync " + remote), "fsync " + remote);
  check(wait_for(close_id, "close " + remote), "close " + remote);
  std::optional<Reply> attributes;
  if (stat_id) attributes = wait_for(*stat_id, "stat " + remote);
  if (first_failure) std::rethrow_exception(first_failure);

  const std::string stat_what = "stat " + remote;
  if (attributes->type == kAttrs) {
    Fields fields(attributes->body, stat_what);
    return read_attributes(fields);
  }
  expect_ok(attributes->type, attributes->body, stat_what);
  throw Failure(stat_what + ": unexpected reply from the server");
}

void SftpClient::close() {
  if (channel_ == nullptr) return;
  connection_.prepare_to_close();
  LIBSSH2_CHANNEL* channel = channel_;
  channel_ = nullptr;
  const auto closing = [&](auto call) { return connection_.retry(call, "closing the SFTP session"); };
  if (given_up_) {
    // What is still to say would wait behind requests the server never
    // answers: the channel just goes.
    try {
      closing([&] { return libssh2_channel_free(channel); });
    } catch (const Failure&) {
    }
    throw_if_given_up();
  }
  const auto fail = [&](const char* step) {
    Failure failure = connection_.failure(std::string("closing the SFTP session (") + step + ")");
    libssh2_channel_free(channel);
    return failure;
  };
  // End of our data makes the server's sftp-server finish and say so; only
  // then is the channel closed from both sides.
  if (closing([&] { return libssh2_channel_send_eof(channel); }) != 0) throw fail("end of data");
  if (closing([&] { return libssh2_channel_wait_eof(channel); }) != 0) throw fail("server's end");
  if (closing([&] { return libssh2_channel_close(channel); }) != 0) throw fail("close");
  if (closing([&] { return libssh2_channel_wait_closed(channel); }) != 0) throw fail("wait");
  if (closing([&] { return libssh2_channel_free(channel); }) != 0) {
    throw connection_.failure("closing the SFTP session");
  }
}

}  // namespace respaldo
