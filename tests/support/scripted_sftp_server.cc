/*
 * Plays the server's end of an SFTP session in memory, on a clock that moves only when told to.
 * write() just queues the engine's bytes; wait() cuts them into messages, lets handle() act on the
 * disk and make a reply, and advances the clock when nothing else can move; read() hands out what
 * was delivered. In between, a reply sits in replies_ until it falls due or, when held, until the
 * test releases it. Refusals, lies and changed bytes set by the test bend the answers, and several
 * servers may share one disk and one connection.
 */
#include "support/scripted_sftp_server.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "base/failure.h"

namespace respaldo::testing {
namespace {

// The numbers of SFTP version 3 (draft-ietf-secsh-filexfer-02), written out
// here on their own rather than taken from the engine, so that a wrong number
// there shows as a server that does not understand it.
constexpr std::uint8_t kInit = 1;
constexpr std::uint8_t kVersion = 2;
constexpr std::uint8_t kOpen = 3;
constexpr std::uint8_t kClose = 4;
constexpr std::uint8_t kRead = 5;
constexpr std::uint8_t kLstat = 7;
constexpr std::uint8_t kWrite = 6;
constexpr std::uint8_t kFstat = 8;
constexpr std::uint8_t kRemove = 13;
constexpr std::uint8_t kMkdir = 14;
constexpr std::uint8_t kRmdir = 15;
constexpr std::uint8_t kStat = 17;
constexpr std::uint8_t kRename = 18;
constexpr std::uint8_t kStatus = 101;
constexpr std::uint8_t kHandle = 102;
constexpr std::uint8_t kData = 103;
constexpr std::uint8_t kAttrs = 105;
constexpr std::uint8_t kExtended = 200;
constexpr std::uint8_t kExtendedReply = 201;

constexpr std::uint32_t kOk = 0;
constexpr std::uint32_t kEof = 1;
constexpr std::uint32_t kNoSuchFile = 2;
constexpr std::uint32_t kFailure = 4;
constexpr std::uint32_t kUnsupported = 8;

constexpr std::uint32_t kOpenRead = 0x01;
constexpr std::uint32_t kOpenWrite = 0x02;
constexpr std::uint32_t kOpenCreate = 0x08;
constexpr std::uint32_t kOpenTruncate = 0x10;
constexpr std::uint32_t kOpenExclusive = 0x20;
constexpr std::uint32_t kAttrSize = 0x1;
constexpr std::uint32_t kAttrPermissions = 0x4;
// As in a POSIX mode, the leading octal digits give the type and the last three the access rights.
// Version 3 attributes have no type field of their own, so this is how a client tells a file, a
// folder and a link apart.
constexpr std::uint32_t kRegularFile = 0100644;
constexpr std::uint32_t kFolder = 040755;
constexpr std::uint32_t kLink = 0120777;

// How often an engine may wait before the test counts it lost, and how far
// the clock moves in a wait with no limit of the engine's and nothing due.
constexpr int kWaitLimit = 10000;
constexpr std::chrono::seconds kWaitStep{1};

// OpenSSH's sftp-server: the largest message it takes or sends.
constexpr std::uint64_t kMaxPacket = 256 * 1024;

void put_u8(std::string& out, std::uint8_t value) { out.push_back(static_cast<char>(value)); }

// Most significant byte first, as SFTP sends its numbers: 258 becomes the bytes 0, 0, 1, 2.
void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

void put_u64(std::string& out, std::uint64_t value) {
  put_u32(out, static_cast<std::uint32_t>(value >> 32));
  put_u32(out, static_cast<std::uint32_t>(value & 0xffffffff));
}

// The length goes first, as four bytes, with no terminator after the text: "abc" takes seven
// bytes, 0, 0, 0, 3 and the three letters.
void put_string(std::string& out, std::string_view value) {
  put_u32(out, static_cast<std::uint32_t>(value.size()));
  out.append(value);
}

// The fields of a request; one that ends early is the engine's fault.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)[0]); }
  std::uint32_t u32() {
    const std::string_view bytes = take(4);
    std::uint32_t value = 0;
    // The cast to unsigned char matters where char is signed: a byte such as 0xff would otherwise
    // widen to a negative number and set every higher bit of the value.
    for (const char byte : bytes) value = (value << 8) | static_cast<unsigned char>(byte);
    return value;
  }
  std::uint64_t u64() {
    // The high half is read in a statement of its own, since the order of two u32() calls within
    // one expression is not fixed and the halves could change places.
    const std::uint64_t high = u32();
    return (high << 32) | u32();
  }
  std::string string() { return std::string(take(u32())); }
  std::string_view rest() const { return data_; }

 private:
  // Returns a view into the message, not a copy, so the message must outlive the reader and its
  // views. The exception for a short message ends up in take_in(), which reports it as a test
  // failure.
  std::string_view take(std::size_t size) {
    if (data_.size() < size) throw std::runtime_error("a request ends early");
    const std::string_view taken = data_.substr(0, size);
    data_.remove_prefix(size);
    return taken;
  }
  std::string_view data_;
};

// What the engine owns: it reaches the server, which the test keeps.
class ForwardingChannel : public SftpChannel {
 public:
  // Keeps only a reference, so the server must outlive each channel made from it. Channels made
  // from one server also share its state, such as its queues and its having given up.
  explicit ForwardingChannel(SftpChannel& server) : server_(server) {}
  std::size_t write(std::string_view data, const std::string& what) override { return server_.write(data, what); }
  std::size_t read(char* buffer, std::size_t size, const std::string& what) override {
    return server_.read(buffer, size, what);
  }
  void wait(const std::string& what, std::optional<Clock::time_point> until) override { server_.wait(what, until); }
  void throw_if_given_up() const override { server_.throw_if_given_up(); }
  std::uint64_t send_window() const override { return server_.send_window(); }
  void close() override { server_.close(); }
  void abandon() noexcept override { server_.abandon(); }

 private:
  SftpChannel& server_;
};

std::string seconds_text(std::chrono::seconds seconds) { return std::to_string(seconds.count()) + " s"; }

}  // namespace

std::string describe(const ServerRequest& request) {
  switch (request.kind) {
    case SftpRequestKind::kInit: return "init";
    case SftpRequestKind::kOpen:
      // The flags are compared as a whole, not bit by bit: write, create and truncate together
      // (0x1a) read "open /a", while a combination not listed here falls through to the last line,
      // which prints the number in decimal.
      if (request.flags == (kOpenWrite | kOpenCreate | kOpenTruncate)) return "open " + request.path;
      if (request.flags == (kOpenWrite | kOpenCreate | kOpenExclusive)) return "open " + request.path + " exclusive";
      if (request.flags == (kOpenRead | kOpenWrite)) return "open " + request.path + " to continue";
      if (request.flags == kOpenWrite) return "open " + request.path + " to write";
      if (request.flags == kOpenRead) return "open " + request.path + " to read";
      return "open " + request.path + " flags " + std::to_string(request.flags);
    case SftpRequestKind::kWrite:
      // Offset and length, not a range: 1024 bytes written at 32768 read "write /a 32768+1024".
      return "write " + request.path + " " + std::to_string(request.offset) + "+" + std::to_string(request.length);
    case SftpRequestKind::kRead:
      return "read " + request.path + " " + std::to_string(request.offset) + "+" + std::to_string(request.length);
    case SftpRequestKind::kLstat: return "lstat " + request.path;
    case SftpRequestKind::kClose: return "close " + request.path;
    case SftpRequestKind::kFstat: return "fstat " + request.path;
    case SftpRequestKind::kStat: return "stat " + request.path;
    case SftpRequestKind::kRemove: return "remove " + request.path;
    case SftpRequestKind::kMkdir: return "mkdir " + request.path;
    case SftpRequestKind::kRmdir: return "rmdir " + request.path;
    case SftpRequestKind::kFsync: return "fsync " + request.path;
    case SftpRequestKind::kRename: return "rename " + request.path + " " + request.to;
    case SftpRequestKind::kPosixRename: return "posix-rename " + request.path + " " + request.to;
    case SftpRequestKind::kLimits: return "limits";
    case SftpRequestKind::kCheckFile: return "check-file-name " + request.path;
    case SftpRequestKind::kOther: break;
  }
  return "other";
}

ScriptedSftpServer::ScriptedSftpServer(ManualClock& clock, ScriptedServerOptions options,
                                       std::shared_ptr<ScriptedDisk> disk)
    : clock_(clock), options_(options), disk_(disk ? std::move(disk) : std::make_shared<ScriptedDisk>()) {
  // The disk knows the handle tables of all its servers, so that swap_for_link() on one can
  // redirect files opened through another. It keeps the address of handles_, which is why the
  // destructor must take it out again.
  disk_->open_handles.insert(&handles_);
}

ScriptedSftpServer::~ScriptedSftpServer() { disk_->open_handles.erase(&handles_); }

std::unique_ptr<SftpChannel> ScriptedSftpServer::channel() { return std::make_unique<ForwardingChannel>(*this); }

std::optional<std::string> ScriptedSftpServer::file(const std::string& path) const {
  const auto found = disk_->files.find(path);
  // An absent file gives no value, while an empty file gives an empty string, so a test can tell
  // the two apart.
  if (found == disk_->files.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> ScriptedSftpServer::described(const std::string& path) const {
  std::vector<std::string> lines;
  for (const ServerRequest& request : requests_) {
    // A rename is listed under its old name and under its new one. An empty `path` lists every
    // request.
    if (path.empty() || request.path == path || request.to == path) lines.push_back(describe(request));
  }
  return lines;
}

void ScriptedSftpServer::refuse(SftpRequestKind kind, const std::string& path, std::uint32_t status) {
  // Looking a refusal up does not use it up, so it meets repeated requests too, and a second call
  // for the same kind and path replaces the status. Requests that carry a handle are matched by
  // the path the handle stands for: for a file opened through a link, that is the link's target.
  refusals_[{kind, path}] = status;
}

std::optional<std::uint32_t> ScriptedSftpServer::refusal(SftpRequestKind kind, const std::string& path) const {
  const auto found = refusals_.find({kind, path});
  if (found == refusals_.end()) return std::nullopt;
  return found->second;
}

std::string ScriptedSftpServer::packet(std::uint8_t type, std::string_view body) {
  std::string out;
  // The length counts the type byte and the body but not its own four bytes: a body of 8 bytes
  // gives a length of 9 and 13 bytes in all.
  put_u32(out, static_cast<std::uint32_t>(1 + body.size()));
  put_u8(out, type);
  out.append(body);
  return out;
}

std::string ScriptedSftpServer::status_packet(std::uint32_t id, std::uint32_t status) {
  std::string body;
  put_u32(body, id);
  put_u32(body, status);
  put_string(body, status == kOk ? "Success" : "Refused");
  put_string(body, "");  // language tag
  return packet(kStatus, body);
}

void ScriptedSftpServer::throw_if_given_up() const {
  if (given_up_) throw Failure("the connection was given up: " + *given_up_);
}

void ScriptedSftpServer::give_up(const std::string& reason) {
  // Recorded before the throw, so that a caller that catches the failure and goes on meets it
  // again at its next write, read or wait.
  given_up_ = reason;
  throw Failure(reason);
}

// Only queues the bytes: no request is looked at before the next wait(), so an engine that writes
// and never waits gets no answer. May take less than offered, and the caller must send the rest
// again.
std::size_t ScriptedSftpServer::write(std::string_view data, const std::string& what) {
  throw_if_given_up();
  if (write_failure_) {
    const std::string cause = *write_failure_;
    // Cleared as it is used, but the session stays lost, since give_up() makes every later call
    // fail.
    write_failure_.reset();
    give_up(what + ": " + cause);
  }
  // After the end of the session the bytes count as sent but are dropped: they reach neither the
  // queue nor bytes_received_. The engine learns of the end from read().
  if (ended_) return data.size();
  std::size_t room = data.size();
  // With a window of 100 and 70 bytes unread, a write of 50 gets 30 in. The comparison comes first
  // because the sizes are unsigned: with more unread than the window allows, the subtraction would
  // wrap to a huge number.
  if (window_) room = *window_ > unread_.size() ? *window_ - unread_.size() : 0;
  const std::size_t taken = std::min(room, data.size());
  unread_.append(data.substr(0, taken));
  bytes_received_ += taken;
  return taken;
}

std::size_t ScriptedSftpServer::read(char* buffer, std::size_t size, const std::string& what) {
  throw_if_given_up();
  if (outgoing_.empty()) {
    // The end shows only once the delivered bytes are used up, so replies sent before it still
    // reach the engine. A return of 0 means nothing to read yet, not the end.
    if (ended_) throw Failure(what + ": the server ended the SFTP session");
    return 0;
  }
  const std::size_t count = std::min(size, outgoing_.size());
  std::copy_n(outgoing_.data(), count, buffer);
  outgoing_.erase(0, count);
  return count;
}

void ScriptedSftpServer::wait(const std::string& what, std::optional<Clock::time_point> until) {
  throw_if_given_up();
  // The clock is simulated, so an engine that waits in a loop would spin without end instead of
  // running into a real timeout. The count turns that into a failed test.
  if (++waits_ > kWaitLimit) {
    ADD_FAILURE() << "the engine waited for the scripted server more than " << kWaitLimit << " times";
    give_up("the scripted server was waited for too often");
  }
  // Works once, and before anything is taken in or the clock moves, so the queued requests are
  // still there for the next wait.
  if (interrupt_next_wait_) {
    interrupt_next_wait_ = false;
    throw Interrupted{};
  }
  // Must be read before take_in(), which empties unread_ and so opens the window again. Afterwards
  // nothing would show that the engine had been blocked and can now send.
  const bool window_was_full = window_ && unread_.size() >= *window_;
  if (window_was_full) ++full_window_waits_;
  if (!ended_) take_in();
  deliver_due();
  // The test's hook runs after this wait's requests were handled, so it can look at them and
  // release or inject replies. The second delivery picks up whatever the hook made due at the
  // current time.
  if (on_wait_) on_wait_(*this);
  deliver_due();
  bool others_moved = false;
  // The sessions of one connection share one socket, so a wait on any of them moves them all. As
  // above, a full window is noted before take_in() empties it.
  for (ScriptedSftpServer* other : connection_) {
    const bool full = other->window_ && other->unread_.size() >= *other->window_;
    if (!other->ended_) other->take_in();
    other->deliver_due();
    others_moved = others_moved || full || !other->outgoing_.empty() || other->ended_;
  }
  // Room to send again, or something to read (the end of the session too):
  // the engine moves on at once.
  if (!outgoing_.empty() || ended_ || window_was_full || others_moved) return;

  // Nothing moves: the time passes, up to the engine's limit, the first reply
  // due, the connection's own limit or the next wake-up, whichever comes
  // first.
  const auto now = clock_.now();
  // Without a limit from the engine the clock moves at most one second per wait: a reply due in
  // 300 ms moves it 300 ms, and one due in 5 s takes five waits if nothing else cuts them short.
  auto next = until ? *until : now + kWaitStep;
  for (const Reply& waiting : replies_) {
    // A held reply has no due time that counts. It must not shorten the wait, since only the test
    // decides when it goes out.
    if (!waiting.held) next = std::min(next, waiting.due);
  }
  for (const ScriptedSftpServer* other : connection_) {
    for (const Reply& waiting : other->replies_) {
      if (!waiting.held) next = std::min(next, waiting.due);
    }
  }
  // Only what is left of the limit: with a timeout of 30 s and 20 s of silence behind it, this
  // wait may last 10 s at most.
  if (connection_timeout_) next = std::min(next, now + (*connection_timeout_ - silent_for_));
  if (wake_every_) next = std::min(next, now + *wake_every_);
  // A limit that has already passed leaves the clock where it is, so time never runs backwards and
  // no silence is added.
  if (next > now) {
    clock_.advance(next - now);
    silent_for_ += next - now;
  }
  deliver_due();
  for (ScriptedSftpServer* other : connection_) other->deliver_due();
  // Checked after the delivery above: a reply that falls due at the very moment the limit is
  // reached still counts as an answer, because deliver() sets the silence back to zero.
  if (connection_timeout_ && outgoing_.empty() && silent_for_ >= *connection_timeout_) {
    give_up("waiting for the server's answer to " + what + ": the server sent nothing for " +
            seconds_text(*connection_timeout_));
  }
}

void ScriptedSftpServer::take_in() {
  // Messages may arrive in pieces. incoming_ keeps the unfinished tail between waits, while
  // emptying unread_ gives the whole window back even when no message is complete yet.
  incoming_.append(unread_);
  unread_.clear();
  std::size_t at = 0;
  while (incoming_.size() - at >= 4) {
    const std::uint32_t length = Reader(std::string_view(incoming_).substr(at, 4)).u32();
    // A message has at least its type byte, so a length of 0 is wrong too. After a bad length
    // there is no telling where the next message starts, so everything queued is dropped.
    if (length == 0 || length > kMaxPacket + 1024) {
      ADD_FAILURE() << "the engine sent a packet of " << length << " bytes";
      incoming_.clear();
      return;
    }
    // Subtracting on the left cannot wrap, since the loop has made sure that at least four bytes
    // remain.
    if (incoming_.size() - at - 4 < length) break;
    const std::string message = incoming_.substr(at + 4, length);
    // Moved on before the message is handled, so a malformed one is passed over and those behind
    // it are still read. It gets no reply and no entry in requests_.
    at += 4 + length;
    try {
      handle(message);
    } catch (const std::runtime_error& malformed) {
      ADD_FAILURE() << "the engine sent a malformed request: " << malformed.what();
    }
  }
  incoming_.erase(0, at);
}

void ScriptedSftpServer::handle(std::string_view message) {
  Reader fields(message);
  const std::uint8_t type = fields.u8();
  ServerRequest request;
  // The number of waits on this server so far. Requests that came in together share it, so a test
  // can see which ones the engine sent without waiting in between.
  request.batch = waits_;
  if (type == kInit) {
    request.kind = SftpRequestKind::kInit;
    // An init message carries a version where the others carry a request id, which is why it is
    // dealt with before the id is read. Its reply is filed under id 0, and it returns before the
    // after_ hooks are reached.
    fields.u32();  // the client's version
    requests_.push_back(request);
    std::string body;
    put_u32(body, options_.version);
    const auto offer = [&](bool offered, const char* name) {
      if (!offered) return;
      // Each extension is a pair of strings, its name and its version.
      put_string(body, name);
      put_string(body, "1");
    };
    offer(options_.posix_rename, "posix-rename@openssh.com");
    offer(options_.fsync, "fsync@openssh.com");
    offer(options_.limits, "limits@openssh.com");
    reply(0, packet(kVersion, body));
    return;
  }

  request.id = fields.u32();
  std::string head;
  put_u32(head, request.id);
  const auto status = [&](std::uint32_t code) { return status_packet(request.id, code); };
  // An unknown or closed handle gives an empty path, which the cases below answer with a failure.
  const auto path_of = [&](const std::string& handle) {
    const auto found = handles_.find(handle);
    return found == handles_.end() ? std::string() : found->second;
  };
  // An ATTRS with the size and the type, as OpenSSH's sftp-server sends them
  // (it sends the owner and times too, which the engine skips).
  const auto attributes = [&](std::uint64_t size, std::uint32_t permissions) {
    std::string body = head;
    put_u32(body, kAttrSize | kAttrPermissions);
    put_u64(body, size);
    put_u32(body, permissions);
    return packet(kAttrs, body);
  };
  std::string answer;
  std::size_t write_bytes = 0;

  std::map<std::string, std::string>& files = disk_->files;
  std::set<std::string>& folders = disk_->folders;
  std::map<std::string, std::string>& links = disk_->links;
  // Where a name leads: a link to its target, anything else to itself.
  const auto followed = [&](const std::string& path) {
    // Follows one step only: a link to another link leads to that second link's name, not on to
    // its target.
    const auto link = links.find(path);
    return link == links.end() ? path : link->second;
  };
  const auto lied_to = [&](SftpRequestKind kind, const std::string& path) { return lies_.count({kind, path}) != 0; };

  switch (type) {
    case kOpen: {
      request.kind = SftpRequestKind::kOpen;
      request.path = fields.string();
      request.flags = fields.u32();
      fields.u32();  // attribute flags: the engine sends none
      // Asks about the name itself, not about where it leads, so an exclusive open fails on a link
      // even when its target does not exist.
      const bool taken = files.count(request.path) != 0 || folders.count(request.path) != 0 ||
                         links.count(request.path) != 0;
      const std::string opened = followed(request.path);
      if (const auto refused = refusal(request.kind, request.path)) {
        answer = status(*refused);
        break;
      }
      if ((request.flags & kOpenExclusive) != 0 && taken) {
        answer = status(options_.name_taken_status);
        break;
      }
      // Only files count here, so opening a folder without the create flag is answered as a
      // missing file.
      if ((request.flags & kOpenCreate) == 0 && files.count(opened) == 0) {
        answer = status(kNoSuchFile);
        break;
      }
      // Indexing the map makes the file when it is missing. An existing file opened without
      // truncate keeps its bytes, which is what continuing a cut copy relies on.
      if ((request.flags & kOpenTruncate) != 0 || files.count(opened) == 0) files[opened].clear();
      request.handle = "handle-" + std::to_string(next_handle_++);
      // The handle is tied to the target of a link, while the open itself is recorded under the
      // name asked for. Later writes, reads and closes are therefore recorded under the target.
      handles_[request.handle] = opened;
      std::string body = head;
      put_string(body, request.handle);
      answer = packet(kHandle, body);
      break;
    }
    case kWrite: {
      request.kind = SftpRequestKind::kWrite;
      request.handle = fields.string();
      request.path = path_of(request.handle);
      request.offset = fields.u64();
      std::string data = fields.string();
      request.length = data.size();
      write_bytes = data.size();
      // Counted for refused writes too, and taken off again only when the reply is delivered. The
      // peak thus shows how much data the engine had sent, and this server had taken in, without
      // an answer.
      unanswered_write_bytes_ += write_bytes;
      peak_unanswered_write_bytes_ = std::max(peak_unanswered_write_bytes_, unanswered_write_bytes_);
      if (request.path.empty()) {
        answer = status(kFailure);
      } else if (const auto refused = refusal(request.kind, request.path)) {
        answer = status(*refused);
      } else {
        // The lie of a write: the file gets zeros of the right length and the answer is still a
        // success, so only a look at the content can find it.
        if (lied_to(request.kind, request.path)) std::fill(data.begin(), data.end(), '\0');
        for (const auto& [path, offset] : changed_bytes_) {
          if (path == request.path && offset >= request.offset && offset < request.offset + data.size()) {
            // Flips a single bit, so 'a' (0x61) becomes 'A' (0x41) and the size stays the same.
            // Offsets count from the start of the file: offset 100 in a write of 8 bytes at 96
            // changes data[4].
            data[static_cast<std::size_t>(offset - request.offset)] ^= 0x20;
          }
        }
        std::string& content = files[request.path];
        const std::size_t end = static_cast<std::size_t>(request.offset) + data.size();
        // Grows the file but never shrinks it, filling any gap with zeros, so writes may come in
        // any order: 2 bytes at offset 10 of a 4-byte file give 12 bytes, six of them zeros in
        // between.
        if (content.size() < end) content.resize(end);
        std::copy(data.begin(), data.end(), content.begin() + static_cast<std::ptrdiff_t>(request.offset));
        answer = status(kOk);
      }
      break;
    }
    case kRead: {
      request.kind = SftpRequestKind::kRead;
      request.handle = fields.string();
      request.path = path_of(request.handle);
      request.offset = fields.u64();
      request.length = fields.u32();
      if (request.path.empty()) {
        answer = status(kFailure);
      } else if (const auto refused = refusal(request.kind, request.path)) {
        answer = status(*refused);
      } else if (request.offset >= files[request.path].size()) {
        answer = status(kEof);
      } else {
        std::string body = head;
        // May be shorter than asked, at the end of the file or by the reply limit: a read of 32
        // bytes at 90 in a file of 100 gives at most 10. The engine must ask again for the rest.
        put_string(body, std::string_view(files[request.path])
                             .substr(static_cast<std::size_t>(request.offset),
                                     std::min(request.length, options_.max_read_reply)));
        answer = packet(kData, body);
      }
      break;
    }
    case kClose: {
      request.kind = SftpRequestKind::kClose;
      request.handle = fields.string();
      request.path = path_of(request.handle);
      // Goes before the refusal is looked up, so a refused close has still ended the handle, and
      // closing it a second time is a failure.
      handles_.erase(request.handle);
      const auto refused = refusal(request.kind, request.path);
      answer = status(request.path.empty() ? kFailure : refused.value_or(kOk));
      break;
    }
    case kFstat: {
      request.kind = SftpRequestKind::kFstat;
      request.handle = fields.string();
      request.path = path_of(request.handle);
      if (request.path.empty()) {
        answer = status(kFailure);
      } else if (const auto refused = refusal(request.kind, request.path)) {
        answer = status(*refused);
      } else {
        answer = attributes(files[request.path].size(), kRegularFile);
      }
      break;
    }
    case kStat:
    case kLstat: {
      request.kind = type == kStat ? SftpRequestKind::kStat : SftpRequestKind::kLstat;
      request.path = fields.string();
      const auto link = links.find(request.path);
      const std::string seen = type == kStat ? followed(request.path) : request.path;
      const auto found = files.find(seen);
      // The order decides: a refusal first, then the link itself, for lstat only, then what the
      // name leads to. With stat, a link whose target is missing is answered as a missing file.
      if (const auto refused = refusal(request.kind, request.path)) {
        answer = status(*refused);
      } else if (type == kLstat && link != links.end()) {
        // The size of a link is the length of the path it holds, as POSIX file systems report it.
        answer = attributes(link->second.size(), kLink);
      } else if (found != files.end()) {
        answer = attributes(found->second.size(), kRegularFile);
      } else if (folders.count(seen) != 0) {
        answer = attributes(4096, kFolder);
      } else {
        answer = status(kNoSuchFile);
      }
      break;
    }
    case kRemove: {
      request.kind = SftpRequestKind::kRemove;
      request.path = fields.string();
      if (const auto refused = refusal(request.kind, request.path)) {
        answer = status(*refused);
      } else {
        // Removes the link and leaves its target alone. A folder is not looked for here, so its
        // name is answered as missing.
        const bool removed = links.erase(request.path) != 0 || files.erase(request.path) != 0;
        answer = status(removed ? kOk : kNoSuchFile);
      }
      break;
    }
    case kMkdir:
    case kRmdir: {
      request.kind = type == kMkdir ? SftpRequestKind::kMkdir : SftpRequestKind::kRmdir;
      request.path = fields.string();
      const auto refused = refusal(request.kind, request.path);
      // Neither parents nor contents are checked, and making a folder that exists succeeds. A test
      // that needs another answer sets it with refuse().
      if (!refused && type == kMkdir) folders.insert(request.path);
      if (!refused && type == kRmdir) folders.erase(request.path);
      answer = status(refused.value_or(kOk));
      break;
    }
    case kRename:
    case kExtended: {
      // The plain rename of version 3 replaces nothing: OpenSSH's refuses a
      // name that exists as a failure. posix-rename replaces a file.
      std::string name;
      // Only an extended request starts with a name; reading one from a plain rename would swallow
      // its old path.
      if (type == kExtended) {
        name = fields.string();
      }
      if (type == kRename || name == "posix-rename@openssh.com") {
        request.kind = type == kRename ? SftpRequestKind::kRename : SftpRequestKind::kPosixRename;
        request.path = fields.string();
        request.to = fields.string();
        // A link is renamed as a link: its entry moves and the target stays where it was.
        const bool is_link = links.count(request.path) != 0;
        if (const auto refused = refusal(request.kind, request.path)) {
          answer = status(*refused);
        } else if (files.count(request.path) == 0 && !is_link) {
          answer = status(kNoSuchFile);
        } else if (type == kRename && (files.count(request.to) != 0 || links.count(request.to) != 0)) {
          answer = status(kFailure);
        } else if (lied_to(request.kind, request.path)) {
          // The lie of a rename: it is answered as done while both names stay as they were.
          answer = status(kOk);
        } else {
          files.erase(request.to);
          links.erase(request.to);
          if (is_link) {
            links[request.to] = links[request.path];
            links.erase(request.path);
          } else {
            files[request.to] = std::move(files[request.path]);
            files.erase(request.path);
          }
          answer = status(kOk);
        }
      } else if (name == "fsync@openssh.com") {
        request.kind = SftpRequestKind::kFsync;
        request.handle = fields.string();
        request.path = path_of(request.handle);
        // Changes nothing on the disk. The request is still recorded, so a test can check that it
        // came, and where it stood among the writes and the rename.
        answer = status(request.path.empty() ? kFailure : refusal(request.kind, request.path).value_or(kOk));
      } else if (name == "limits@openssh.com") {
        request.kind = SftpRequestKind::kLimits;
        if (const auto refused = refusal(request.kind, "")) {
          answer = status(*refused);
        } else {
          std::string body = head;
          // The fields go in a fixed order: largest packet, largest read, largest write, open
          // handles.
          put_u64(body, kMaxPacket);
          put_u64(body, options_.max_write);  // reads: as large as writes
          put_u64(body, options_.max_write);
          put_u64(body, options_.open_handles);
          answer = packet(kExtendedReply, body);
        }
      } else if (name == "check-file-name" && options_.check_file) {
        request.kind = SftpRequestKind::kCheckFile;
        request.path = fields.string();
        const std::string algorithms = fields.string();
        request.offset = fields.u64();
        request.length = static_cast<std::size_t>(fields.u64());
        const std::uint32_t block = fields.u32();
        const auto found = files.find(followed(request.path));
        if (const auto refused = refusal(request.kind, request.path)) {
          answer = status(*refused);
        } else if (found == files.end()) {
          answer = status(folders.count(request.path) != 0 ? kFailure : kNoSuchFile);
        } else if (algorithms.find("sha256") == std::string::npos || block < 256 || request.offset != 0 ||
                   request.length != 0 || found->second.empty()) {
          answer = status(kFailure);
        } else {
          std::string body = head;
          put_string(body, "sha256");
          const std::string_view content = found->second;
          // One digest for each block, the last block being whatever remains: 600 bytes in blocks
          // of 256 are hashed as 256, 256 and 88. The reply then carries three raw digests of 32
          // bytes end to end, with no length before them.
          for (std::size_t at = 0; at < content.size(); at += block) {
            const std::string_view piece = content.substr(at, block);
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            EVP_Digest(piece.data(), piece.size(), digest, &length, EVP_sha256(), nullptr);
            body.append(reinterpret_cast<const char*>(digest), length);
          }
          answer = packet(kExtendedReply, body);
        }
      } else {
        answer = status(kUnsupported);
      }
      break;
    }
    default:
      answer = status(kUnsupported);
      break;
  }
  // Recorded whether it was carried out or refused, and only now that the path, offset and length
  // have been filled in.
  requests_.push_back(request);
  reply(request.id, std::move(answer), write_bytes);
  // Runs last, when the disk has changed, the request is recorded and its reply is queued. The
  // hook can thus release that very reply, or change the disk before the next request is handled.
  const auto hook = after_.find(request.kind);
  if (hook != after_.end()) hook->second(*this, request);
}

void ScriptedSftpServer::share_one_connection(const std::vector<ScriptedSftpServer*>& connection) {
  for (ScriptedSftpServer* server : connection) {
    // Emptied first, so that a second call replaces the old group. A server is not in its own
    // list, since wait() deals with itself apart from the others.
    server->connection_.clear();
    for (ScriptedSftpServer* other : connection) {
      if (other != server) server->connection_.push_back(other);
    }
  }
}

void ScriptedSftpServer::swap_for_link(const std::string& path, const std::string& target) {
  const std::string unlinked = "(unlinked) " + path;
  const auto file = disk_->files.find(path);
  if (file != disk_->files.end()) {
    // The file lives on under another name, and open handles are moved to it: on a POSIX system,
    // too, an open file stays the same file when its name is given to something else. Writes
    // through an old handle therefore do not reach the link's target.
    disk_->files[unlinked] = std::move(file->second);
    disk_->files.erase(path);
    // Goes through the tables of every server on this disk, not just this one, since another
    // session may hold the file open.
    for (auto* handles : disk_->open_handles) {
      for (auto& [handle, opened] : *handles) {
        if (opened == path) opened = unlinked;
      }
    }
  }
  disk_->links[path] = target;
}

void ScriptedSftpServer::reply(std::uint32_t id, std::string bytes, std::size_t write_bytes) {
  // Kept whether the reply is held or delivered, so that reply_bytes() can give it to a test
  // later. A later reply with the same id replaces it.
  made_[id] = bytes;
  Reply made{id, std::move(bytes), write_bytes};
  if (answer_budget_ && *answer_budget_ == 0) {
    // With a budget of 2, the first two replies get a due time and each later one is held for the
    // test to release. With no budget, none is held here.
    made.held = true;
  } else {
    if (answer_budget_) --*answer_budget_;
    made.due = clock_.now();
    if (take_time_) {
      // The server works on one request at a time. At 2 s each, three requests taken in at 10 s
      // are answered at 12, 14 and 16 s; one that comes at 20 s finds it idle and is answered at
      // 22 s.
      made.due = std::max(made.due, last_due_) + *take_time_;
      last_due_ = made.due;
    }
  }
  replies_.push_back(std::move(made));
}

void ScriptedSftpServer::deliver(Reply sent) {
  outgoing_.append(sent.bytes);
  // Write data stops counting as unanswered when its reply can be read, not when the engine reads
  // it.
  unanswered_write_bytes_ -= sent.write_bytes;
  silent_for_ = {};
}

void ScriptedSftpServer::deliver_due() {
  // In the order they fall due; those due together in the order made.
  for (;;) {
    auto first = replies_.end();
    for (auto each = replies_.begin(); each != replies_.end(); ++each) {
      if (each->held || each->due > clock_.now()) continue;
      // Strictly earlier, so that of several due at the same time the one made first wins. The
      // search starts over after each delivery, because the erase may leave the iterators invalid.
      if (first == replies_.end() || each->due < first->due) first = each;
    }
    if (first == replies_.end()) return;
    Reply sent = std::move(*first);
    replies_.erase(first);
    deliver(std::move(sent));
  }
}

std::vector<std::uint32_t> ScriptedSftpServer::held_ids() const {
  std::vector<std::uint32_t> ids;
  for (const Reply& each : replies_) {
    // In the order the replies were made, which release_oldest() and release_all() rely on.
    if (each.held) ids.push_back(each.id);
  }
  return ids;
}

std::string ScriptedSftpServer::reply_bytes(std::uint32_t id) const {
  const auto found = made_.find(id);
  if (found == made_.end()) {
    ADD_FAILURE() << "the scripted server made no reply to request " << id;
    return {};
  }
  return found->second;
}

void ScriptedSftpServer::release(const std::vector<std::uint32_t>& ids) {
  // Delivers at once, in the order of `ids`, which lets a test have answers arrive in another
  // order than the requests. An id that is not held fails the test, and the others still go out.
  for (const std::uint32_t id : ids) {
    const auto found =
        std::find_if(replies_.begin(), replies_.end(), [&](const Reply& each) { return each.held && each.id == id; });
    if (found == replies_.end()) {
      ADD_FAILURE() << "the scripted server holds no reply to request " << id;
      continue;
    }
    Reply sent = std::move(*found);
    replies_.erase(found);
    deliver(std::move(sent));
  }
}

void ScriptedSftpServer::release_oldest() {
  const auto ids = held_ids();
  // Does nothing when no reply is held, so a hook may call it at every wait.
  if (!ids.empty()) release({ids.front()});
}

// held_ids() returns a list of its own, so taking replies out of replies_ does not disturb the
// loop in release().
void ScriptedSftpServer::release_all() { release(held_ids()); }

void ScriptedSftpServer::release_at(std::uint32_t id, Clock::time_point when) {
  for (Reply& each : replies_) {
    if (each.held && each.id == id) {
      // From here on it is an ordinary reply: wait() lets the clock run no further than `when` and
      // delivers it then. A time that has already passed means the next delivery.
      each.held = false;
      each.due = when;
      return;
    }
  }
  ADD_FAILURE() << "the scripted server holds no reply to request " << id;
}

void ScriptedSftpServer::inject(std::string_view bytes) {
  // The bytes go out as given, behind those already waiting to be read, and need not form a whole
  // packet. They count as a sign of life from the server but answer no write, so the unanswered
  // bytes stay as they are.
  outgoing_.append(bytes);
  silent_for_ = {};
}

}  // namespace respaldo::testing
