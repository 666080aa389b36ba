// An SFTP version 3 server played in memory behind the engine's narrow channel
// (sftp/sftp_channel.h), for the engine's paths that a real sshd shows only
// slowly or not on demand: replies out of order, held or never sent, bytes no
// SFTP server sends, a full channel window, a connection that dies, and the
// silence rules, measured on a ManualClock that moves only while the engine
// waits for the channel.
//
// The test owns the server and hands the engine channel(), a forwarder: the
// server, its files and its log outlive the engine.
//
// What the engine writes is taken in, parsed and answered only in wait(), as a
// real server answers while the client waits: the requests taken in by one
// wait (one `batch`) were all sent before the server answered any of them.
// A wait delivers what is due if anything is; otherwise the clock moves to
// the engine's `until` (or the next reply due, or the connection's own limit,
// whichever comes first). An engine that waits more than 10000 times has lost
// its way: the wait fails the test and gives the connection up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sftp/sftp_channel.h"
#include "support/manual_clock.h"

namespace respaldo::testing {

// What a request asked for, as the server's log names it.
enum class SftpRequestKind {
  kInit,
  kOpen,
  kRead,
  kWrite,
  kClose,
  kFstat,
  kStat,
  kLstat,
  kRemove,
  kMkdir,
  kRmdir,
  kRename,
  kFsync,
  kPosixRename,
  kLimits,
  kCheckFile,
  kOther,
};

struct ScriptedServerOptions {
  std::uint32_t version = 3;
  // The extensions the VERSION reply offers.
  bool fsync = true;         // fsync@openssh.com
  bool posix_rename = true;  // posix-rename@openssh.com
  bool limits = true;        // limits@openssh.com, which then answers:
  std::uint64_t max_write = 255 * 1024;  // as OpenSSH's sftp-server; 0: no limit named
  std::uint64_t open_handles = 0;        // 0: no limit named
  // How an exclusive OPEN of a name that exists is refused: OpenSSH says
  // "failure"; other servers "file already exists" or "permission denied".
  std::uint32_t name_taken_status = 4;
  // The most data a READ is answered with; a server may send less than asked.
  std::size_t max_read_reply = 1024 * 1024;
  // check-file-name answered with the SHA-256 of each block, as ProFTPD's
  // mod_sftp does (without naming it among its extensions); otherwise the
  // request is unsupported, as with OpenSSH.
  bool check_file = false;
};

// What the server keeps: files, folders and links (a link's target is a
// path). Several servers may share one, as the sessions of one connection
// share the server's disk.
struct ScriptedDisk {
  std::map<std::string, std::string> files;
  std::set<std::string> folders;
  std::map<std::string, std::string> links;
  // The open handles of every server on the disk (handle -> file), so that a
  // file unlinked while open lives on for each of them.
  std::set<std::map<std::string, std::string>*> open_handles;
};

// One request as the server took it in.
struct ServerRequest {
  SftpRequestKind kind = SftpRequestKind::kOther;
  std::uint32_t id = 0;  // none for INIT
  // The path it names; for a request on a handle, the path the handle was
  // opened on; for a rename, where from.
  std::string path;
  std::string to;  // where a rename goes
  std::string handle;
  std::uint32_t flags = 0;   // of an OPEN
  std::uint64_t offset = 0;  // of a WRITE or a READ
  std::size_t length = 0;    // of a WRITE's data, of what a READ asks
  int batch = 0;             // the wait that took it in (1 for the first)
};

// "open /a" (created or truncated), "open /a exclusive", "open /a to continue"
// (read and write, neither created nor truncated), "open /a to write" (write
// only), "open /a to read", "write /a 0+32768", "check-file-name /a",
// "read /a 0+65536", "lstat /a",
// "fsync /a", "fstat /a", "close /a", "stat /a", "remove /a", "rename /a /b",
// "posix-rename /a /b", ...: what tests compare lists of.
std::string describe(const ServerRequest& request);

class ScriptedSftpServer : public SftpChannel {
 public:
  explicit ScriptedSftpServer(ManualClock& clock, ScriptedServerOptions options = {},
                              std::shared_ptr<ScriptedDisk> disk = nullptr);
  ~ScriptedSftpServer() override;
  ScriptedSftpServer(const ScriptedSftpServer&) = delete;
  ScriptedSftpServer& operator=(const ScriptedSftpServer&) = delete;

  // A channel that forwards to this server, for the engine to own.
  std::unique_ptr<SftpChannel> channel();

  // The channel, as the engine sees it.
  std::size_t write(std::string_view data, const std::string& what) override;
  std::size_t read(char* buffer, std::size_t size, const std::string& what) override;
  void wait(const std::string& what, std::optional<Clock::time_point> until) override;
  void throw_if_given_up() const override;
  std::uint64_t send_window() const override {
    return window_ && *window_ > unread_.size() ? *window_ - unread_.size() : 0;
  }
  void close() override { ++close_calls_; }
  void abandon() noexcept override { ++abandon_calls_; }

  // What the VERSION reply and limits@openssh.com offer from now on.
  void set_options(ScriptedServerOptions options) { options_ = options; }

  // The server's files: what uploads wrote, and what a test puts there; and
  // the folders MKDIR made, which a STAT tells from files.
  void put_file(const std::string& path, std::string content) { disk_->files[path] = std::move(content); }
  // A link at `path` to `target`, as `ln -s` makes one: a stat, an open and
  // check-file-name follow it; an lstat shows it; a remove or rename takes the
  // link itself.
  void put_link(const std::string& path, const std::string& target) { disk_->links[path] = target; }
  std::optional<std::string> file(const std::string& path) const;
  bool has_link(const std::string& path) const { return disk_->links.count(path) != 0; }
  const std::shared_ptr<ScriptedDisk>& disk() const { return disk_; }

  // What it was asked and how the engine used the channel.
  const std::vector<ServerRequest>& requests() const { return requests_; }
  // describe() of each request, of those naming `path` only when one is given.
  std::vector<std::string> described(const std::string& path = {}) const;
  std::size_t bytes_received() const { return bytes_received_; }
  int waits() const { return waits_; }
  // Waits that found the window full: the engine had more to send.
  int full_window_waits() const { return full_window_waits_; }
  // The most WRITE data the server had taken in and not yet answered at once.
  std::size_t peak_unanswered_write_bytes() const { return peak_unanswered_write_bytes_; }
  int close_calls() const { return close_calls_; }
  int abandon_calls() const { return abandon_calls_; }

  // How it answers. A refusal answers every request of `kind` on `path` with
  // STATUS `status` (a WRITE, flush or close: on a handle opened on `path`).
  void refuse(SftpRequestKind kind, const std::string& path, std::uint32_t status);
  // Lies: requests of `kind` on `path` answered as done and not carried out.
  // A WRITE writes zeros in place of its data (the copy keeps its size); a
  // rename (plain or posix) changes nothing.
  void lie(SftpRequestKind kind, const std::string& path) { lies_.insert({kind, path}); }
  // The byte at `offset` of `path` changes once a write puts it there.
  void change_byte_when_written(const std::string& path, std::uint64_t offset) { changed_bytes_.insert({path, offset}); }
  // Answers the next `count` requests, then holds every later reply until
  // released; answer_all() ends the holding (what is held stays held).
  void answer_only(std::size_t count) { answer_budget_ = count; }
  void hold_replies() { answer_only(0); }
  void answer_all() { answer_budget_.reset(); }
  // A busy server: each reply is due `each` after the previous one was (or
  // after its request was taken in, when that is later).
  void take_time(Clock::duration each) { take_time_ = each; }
  // The channel's window: write() takes at most this much that the server has
  // not taken in yet (0 when that much is waiting); unlimited unless set.
  void set_window(std::size_t bytes) { window_ = bytes; }
  // A wait with nothing due returns after `period` at most, as the real one
  // does when the connection's keepalives are answered: the engine must add
  // up its silence over many waits.
  void wake_every(Clock::duration period) { wake_every_ = period; }

  // Held replies, oldest first, and the bytes of any reply it made.
  std::vector<std::uint32_t> held_ids() const;
  std::string reply_bytes(std::uint32_t id) const;
  // Sends held replies now, in the order given.
  void release(const std::vector<std::uint32_t>& ids);
  void release_oldest();
  void release_all();
  // Makes a held reply due at `when`.
  void release_at(std::uint32_t id, Clock::time_point when);

  // Faults.
  // Raw bytes for the engine, after what has been sent to it so far.
  void inject(std::string_view bytes);
  // Once what has been sent is read, reads fail as when the server ends the
  // session; what the engine writes from now on is dropped.
  void end_channel() { ended_ = true; }
  // The connection gives up once the engine has waited `timeout` without a
  // byte arriving, as the SSH side does for a dead link.
  void fail_connection_after_silence(std::chrono::seconds timeout) { connection_timeout_ = timeout; }
  // The next write gives the connection up with "WHAT: cause".
  void fail_next_write(std::string cause) { write_failure_ = std::move(cause); }
  // The next wait ends in the user's interruption.
  void interrupt_next_wait() { interrupt_next_wait_ = true; }
  // Called in every wait once what the engine sent is taken in and the
  // replies due are sent, before the wait decides whether time passes.
  void on_wait(std::function<void(ScriptedSftpServer&)> hook) { on_wait_ = std::move(hook); }
  // Called right after each request of `kind` was carried out (and its reply
  // made), before the next one: what another program does on the server
  // between two requests.
  void after(SftpRequestKind kind, std::function<void(ScriptedSftpServer&, const ServerRequest&)> hook) {
    after_[kind] = std::move(hook);
  }
  // Several servers as the channels of one connection: a wait on any of them
  // takes in what the engine sent to each and delivers what each has due, and
  // the time passes once for all, as it does for sessions sharing a socket.
  // Every server of `connection` must outlive the waits on any of them.
  static void share_one_connection(const std::vector<ScriptedSftpServer*>& connection);
  // Someone replaces the file `path` with a link to `target`: the file lives
  // on under no name for the handles already open on it, as a file unlinked
  // while open does.
  void swap_for_link(const std::string& path, const std::string& target);

  // An SFTP packet of `type` whose body (after the type) is `body`; a STATUS.
  static std::string packet(std::uint8_t type, std::string_view body);
  static std::string status_packet(std::uint32_t id, std::uint32_t status);

 private:
  struct Reply {
    std::uint32_t id = 0;
    std::string bytes;
    std::size_t write_bytes = 0;  // the data of the WRITE it answers
    bool held = false;
    Clock::time_point due{};
  };

  void take_in();
  void handle(std::string_view message);
  void reply(std::uint32_t id, std::string bytes, std::size_t write_bytes = 0);
  std::optional<std::uint32_t> refusal(SftpRequestKind kind, const std::string& path) const;
  void deliver(Reply reply);
  void deliver_due();
  [[noreturn]] void give_up(const std::string& reason);

  ManualClock& clock_;
  ScriptedServerOptions options_;
  std::shared_ptr<ScriptedDisk> disk_;
  std::set<std::pair<SftpRequestKind, std::string>> lies_;
  std::set<std::pair<std::string, std::uint64_t>> changed_bytes_;
  std::map<std::string, std::string> handles_;  // handle -> path
  int next_handle_ = 1;
  std::map<std::pair<SftpRequestKind, std::string>, std::uint32_t> refusals_;

  std::string unread_;    // written by the engine, not yet taken in
  std::string incoming_;  // taken in, not yet a whole packet
  std::string outgoing_;  // sent to the engine, not yet read by it
  std::vector<Reply> replies_;  // made and not yet sent, in the order made
  std::map<std::uint32_t, std::string> made_;
  std::optional<std::size_t> window_;
  std::optional<std::size_t> answer_budget_;
  std::optional<Clock::duration> take_time_;
  Clock::time_point last_due_{};
  std::optional<Clock::duration> wake_every_;

  std::vector<ServerRequest> requests_;
  std::size_t bytes_received_ = 0;
  int waits_ = 0;
  int full_window_waits_ = 0;
  std::size_t unanswered_write_bytes_ = 0;
  std::size_t peak_unanswered_write_bytes_ = 0;
  int close_calls_ = 0;
  int abandon_calls_ = 0;

  bool ended_ = false;
  std::optional<std::chrono::seconds> connection_timeout_;
  Clock::duration silent_for_{};  // waited since a byte last arrived
  std::optional<std::string> write_failure_;
  bool interrupt_next_wait_ = false;
  std::optional<std::string> given_up_;
  std::function<void(ScriptedSftpServer&)> on_wait_;
  std::vector<ScriptedSftpServer*> connection_;  // the others on this one's connection
  std::map<SftpRequestKind, std::function<void(ScriptedSftpServer&, const ServerRequest&)>> after_;
};

}  // namespace respaldo::testing
