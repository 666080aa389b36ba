// An in-memory SFTP server that records every request and what each upload
// read, for the faults a real server cannot be made to show on demand (a copy
// whose size differs, a refused stat at a chosen path).
#pragma once

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "fs/file_reader.h"
#include "sftp/sftp_session.h"
#include "transfer/remote_path.h"

namespace respaldo::testing {

class FakeSftp : public SftpSession {
 public:
  enum class Kind { kDirectory, kFile };
  struct Node {
    Kind kind;
    std::uint64_t size = 0;
    std::string content{};  // of a file: every byte its upload read
    std::int64_t modified = std::time(nullptr);  // seconds since 1970
  };

  FakeSftp() { nodes["/"] = Node{Kind::kDirectory}; }

  void add_directory(const std::string& path) { nodes[resolve(path)] = Node{Kind::kDirectory}; }

  // Plays a connection that fails: every outcome not handed over yet, and
  // every later request, fails with `reason`, and lost() says so. What the
  // server had carried out stays carried out.
  void lose(const std::string& reason) {
    lost_ = reason;
    for (auto& [done, outcome] : ready_) outcome = lost_outcome();
  }
  std::optional<std::string> lost() const override { return lost_; }
  void add_file(const std::string& path, std::uint64_t size) { nodes[resolve(path)] = Node{Kind::kFile, size}; }
  bool has(const std::string& path) const { return nodes.count(resolve(path)) != 0; }
  // Where `path` is kept in `nodes`.
  std::string key(const std::string& path) const { return resolve(path); }

  void start_stat(const std::string& path, SftpDone done) override {
    answer(std::move(done), [&] { return stat_now(path); });
  }

  // It holds no links: an LSTAT answers as a stat does.
  void start_lstat(const std::string& path, SftpDone done) override {
    answer(std::move(done), [&] { return stat_now(path, "lstat"); });
  }

  void start_mkdir(const std::string& path, SftpDone done) override {
    answer(std::move(done), [&] {
      requests.push_back("mkdir " + path);
      if (auto failure = scripted_failure("mkdir", path)) throw *failure;
      const std::string key = resolve(path);
      if (nodes.count(key)) throw SftpFailure("mkdir " + path + ": failure", 4);
      const auto parent = nodes.find(remote_parent(key));
      if (parent == nodes.end()) throw SftpFailure("mkdir " + path + ": no such file", kSftpNoSuchFile);
      if (parent->second.kind != Kind::kDirectory) throw SftpFailure("mkdir " + path + ": failure", 4);
      nodes[key] = Node{Kind::kDirectory};
      return RemoteAttributes{};
    });
  }

  void start_rmdir(const std::string& path, SftpDone done) override {
    answer(std::move(done), [&] {
      requests.push_back("rmdir " + path);
      if (auto failure = scripted_failure("rmdir", path)) throw *failure;
      const std::string key = resolve(path);
      const auto node = nodes.find(key);
      if (node == nodes.end()) throw SftpFailure("rmdir " + path + ": no such file", kSftpNoSuchFile);
      const auto child = nodes.lower_bound(key + "/");
      if (node->second.kind != Kind::kDirectory || (child != nodes.end() && child->first.rfind(key + "/", 0) == 0)) {
        throw SftpFailure("rmdir " + path + ": failure", 4);
      }
      nodes.erase(node);
      return RemoteAttributes{};
    });
  }

  // A create of a new file replaces what held the name, as the real session
  // does by removing it first.
  void start_upload(LocalFileReader& local, const std::string& remote, CreateMode, SftpDone done) override {
    if (lost_) {
      ready_.emplace_back(std::move(done), lost_outcome());
      return;
    }
    if (open_files_limit > 0 && open_uploads_ >= open_files_limit) {
      requests.push_back("refused open " + remote);
      SftpOutcome refused;
      refused.failure = std::make_exception_ptr(SftpFailure("open " + remote + ": failure", kSftpFailure));
      refused.open_refused = true;
      ready_.emplace_back(std::move(done), std::move(refused));
      return;
    }
    // A scripted failure of an upload stands for a refused open.
    if (auto failure = scripted_failure("upload", remote)) {
      requests.push_back("upload " + remote);
      SftpOutcome refused;
      refused.failure = std::make_exception_ptr(*failure);
      refused.open_refused = true;
      ready_.emplace_back(std::move(done), std::move(refused));
      return;
    }
    // Open until its outcome is handed over.
    ++open_uploads_;
    done = [this, done = std::move(done)](const SftpOutcome& outcome) {
      --open_uploads_;
      done(outcome);
    };
    answer(std::move(done), [&] {
      requests.push_back("upload " + remote);
      if (auto failure = scripted_failure("upload", remote)) throw *failure;
      const std::string key = resolve(remote);
      const auto parent = nodes.find(remote_parent(key));
      if (parent == nodes.end() || parent->second.kind != Kind::kDirectory) {
        throw SftpFailure("open " + remote + ": no such file", kSftpNoSuchFile);
      }
      const auto existing = nodes.find(key);
      if (existing != nodes.end() && existing->second.kind == Kind::kDirectory) {
        throw SftpFailure("open " + remote + ": failure", kSftpFailure);
      }
      std::string content;
      char buffer[64 * 1024];
      for (int block = 0; block < 100000; ++block) {
        const std::size_t got = local.read(buffer, sizeof buffer);
        if (got == 0) break;
        content.append(buffer, got);
      }
      if (during_upload) during_upload(remote);
      nodes[key] = Node{Kind::kFile, content.size(), content};
      return stat_now(remote);
    });
  }

  void start_posix_rename(const std::string& from, const std::string& to, SftpDone done) override {
    answer(std::move(done), [&] { return posix_rename_now(from, to); });
  }

  void start_rename(const std::string& from, const std::string& to, SftpDone done) override {
    answer(std::move(done), [&] { return plain_rename_now(from, to); });
  }

  // The rename, then what LSTAT finds at both names; `rename_lie`, where set,
  // has a rename answered as done without being carried out.
  void start_rename_and_look(const std::string& from, const std::string& to, bool posix, SftpDone done) override {
    if (lost_) {
      ready_.emplace_back(std::move(done), lost_outcome());
      return;
    }
    SftpOutcome outcome;
    try {
      if (rename_lie && rename_lie(from)) {
        requests.push_back(std::string(posix ? "rename " : "plain-rename ") + from + " " + to + " (not done)");
      } else if (posix) {
        posix_rename_now(from, to);
      } else {
        plain_rename_now(from, to);
      }
    } catch (const Failure&) {
      outcome.failure = std::current_exception();
    }
    outcome.target = seen_now(to);
    outcome.source = seen_now(from);
    ready_.emplace_back(std::move(done), std::move(outcome));
  }

 private:
  NameSeen seen_now(const std::string& path) {
    NameSeen seen;
    try {
      seen.attributes = stat_now(path, "lstat");
      seen.state = NameSeen::State::kPresent;
    } catch (const SftpFailure& refused) {
      if (refused.status() == kSftpNoSuchFile) seen.state = NameSeen::State::kMissing;
    }
    return seen;
  }

  RemoteAttributes posix_rename_now(const std::string& from, const std::string& to) {
    {
      requests.push_back("rename " + from + " " + to);
      if (auto failure = scripted_failure("rename", from)) throw *failure;
      const auto node = nodes.find(resolve(from));
      if (node == nodes.end()) throw SftpFailure("rename " + from + ": no such file", kSftpNoSuchFile);
      const auto target = nodes.find(resolve(to));
      if (target != nodes.end() && target->second.kind == Kind::kDirectory) {
        throw SftpFailure("rename " + from + ": failure", 4);
      }
      const Node moved = node->second;
      nodes.erase(node);
      nodes[resolve(to)] = moved;
      return RemoteAttributes{};
    }
  }

  // The plain rename: refused where `to` exists.
  RemoteAttributes plain_rename_now(const std::string& from, const std::string& to) {
    {
      requests.push_back("plain-rename " + from + " " + to);
      if (auto failure = scripted_failure("plain-rename", from)) throw *failure;
      const auto node = nodes.find(resolve(from));
      if (node == nodes.end()) throw SftpFailure("rename " + from + ": no such file", kSftpNoSuchFile);
      if (nodes.count(resolve(to))) throw SftpFailure("rename " + from + ": failure", kSftpFailure);
      const Node moved = node->second;
      nodes.erase(node);
      nodes[resolve(to)] = moved;
      return RemoteAttributes{};
    }
  }

 public:

  void start_remove(const std::string& path, SftpDone done) override {
    answer(std::move(done), [&] {
      requests.push_back("remove " + path);
      if (auto failure = scripted_failure("remove", path)) throw *failure;
      const auto node = nodes.find(resolve(path));
      if (node == nodes.end()) throw SftpFailure("remove " + path + ": no such file", kSftpNoSuchFile);
      if (node->second.kind != Kind::kFile) throw SftpFailure("remove " + path + ": failure", kSftpFailure);
      nodes.erase(node);
      return RemoteAttributes{};
    });
  }

  void start_create_file(const std::string& path, SftpDone done) override {
    answer(std::move(done), [&] {
      requests.push_back("create " + path);
      if (auto failure = scripted_failure("create", path)) throw *failure;
      const std::string key = resolve(path);
      if (nodes.count(key)) throw SftpFailure("open " + path + ": failure", kSftpFailure);
      const auto parent = nodes.find(remote_parent(key));
      if (parent == nodes.end() || parent->second.kind != Kind::kDirectory) {
        throw SftpFailure("open " + path + ": no such file", kSftpNoSuchFile);
      }
      nodes[key] = Node{Kind::kFile};
      return RemoteAttributes{};
    });
  }

  // The nodes right below `path`, in the order of their keys.
  void start_list(const std::string& path, RemoteNameFilter keep, SftpDone done) override {
    requests.push_back("list " + path);
    SftpOutcome outcome;
    try {
      if (auto failure = scripted_failure("list", path)) throw *failure;
      const std::string key = resolve(path);
      const auto folder = nodes.find(key);
      if (folder == nodes.end()) throw SftpFailure("opendir " + path + ": no such file", kSftpNoSuchFile);
      if (folder->second.kind != Kind::kDirectory) throw SftpFailure("opendir " + path + ": failure", kSftpFailure);
      for (const auto& [child, node] : nodes) {
        if (child == key || remote_parent(child) != key) continue;
        const std::string name = child.substr(child.rfind('/') + 1);
        if (!keep(name)) continue;
        RemoteAttributes attributes;
        attributes.size = node.size;
        attributes.type = node.kind == Kind::kDirectory ? RemoteType::kFolder : RemoteType::kFile;
        attributes.modified = node.modified;
        outcome.entries.push_back(RemoteEntry{name, attributes});
      }
    } catch (const Failure&) {
      outcome.failure = std::current_exception();
    }
    ready_.emplace_back(std::move(done), std::move(outcome));
  }

  // Hands over every outcome ready before this call, oldest first unless
  // answer_newest_first; those that their callbacks start wait for the next.
  void wait_for_answers() override {
    ++waits;
    if (during_wait) during_wait();
    std::vector<std::pair<SftpDone, SftpOutcome>> ready;
    ready.swap(ready_);
    if (answer_newest_first) std::reverse(ready.begin(), ready.end());
    for (auto& [done, outcome] : ready) done(outcome);
  }

  std::size_t outstanding() const override { return ready_.size(); }

  void abandon_requests() override {
    ready_.clear();
    ++abandoned;
  }

  bool offers_posix_rename() const override { return posix_rename_offered; }
  SftpExtensions offered_extensions() const override { return {false, posix_rename_offered, false, open_handles_limit}; }
  void close() override { requests.push_back("close session"); }

  // Whether the fake offers posix-rename@openssh.com; off, copies are renamed
  // into place by the plain rename, the previous copy moved aside.
  bool posix_rename_offered = false;
  // Paths relative to the session's start are taken from this directory.
  std::string start_directory = "/home/user";
  std::map<std::string, Node> nodes;
  std::vector<std::string> requests;
  // "OP PATH" -> the failure that request answers with.
  std::map<std::string, SftpFailure> failures;
  // Changes the size a stat reports for a file.
  std::function<std::uint64_t(const std::string&, std::uint64_t)> size_override;
  // Runs while a file is being "transferred", with its remote path.
  std::function<void(const std::string&)> during_upload;
  // Runs at the start of every wait_for_answers.
  std::function<void()> during_wait;
  // Renames from these paths are answered as done and not carried out.
  std::function<bool(const std::string& from)> rename_lie;
  // Outcomes handed over newest first: files finish out of their walk order.
  bool answer_newest_first = false;
  // Requests refused with "permission denied" besides those in `failures`.
  std::function<bool(const std::string& op, const std::string& path)> refuse;
  // Requests refused with the status it gives, when it gives one.
  std::function<std::optional<unsigned long>(const std::string& op, const std::string& path)> refuse_with_status;
  // How the server's disk compares names: each name of a path is kept under
  // what this makes of it (a disk that ignores case, say). None: byte for byte.
  std::function<std::string(const std::string&)> name_rule;
  // What limits@openssh.com would say of open files; 0: nothing.
  std::uint64_t open_handles_limit = 0;
  // Uploads refused at their open while this many are on their way, without
  // a word beforehand, as some servers do; 0: none refused.
  std::size_t open_files_limit = 0;
  int waits = 0;
  int abandoned = 0;

 private:
  std::string resolve(const std::string& path) const {
    const std::string full = !path.empty() && (path[0] == '/' || path[0] == '\\') ? remote_normal_form(path)
                                                                                   : remote_join(start_directory, path);
    if (!name_rule) return full;
    std::string folded;
    for (const auto& name : remote_components(full)) folded += "/" + name_rule(name);
    return folded.empty() ? "/" : folded;
  }
  RemoteAttributes stat_now(const std::string& path, const std::string& op = "stat") {
    requests.push_back(op + " " + path);
    if (auto failure = scripted_failure(op, path)) throw *failure;
    const auto node = nodes.find(resolve(path));
    if (node == nodes.end()) throw SftpFailure("stat " + path + ": no such file", kSftpNoSuchFile);
    RemoteAttributes attributes;
    attributes.size = node->second.size;
    attributes.type = node->second.kind == Kind::kDirectory ? RemoteType::kFolder : RemoteType::kFile;
    if (size_override && node->second.kind == Kind::kFile) attributes.size = size_override(path, node->second.size);
    return attributes;
  }

  // Carries the request out now; its outcome waits for wait_for_answers.
  template <class Request>
  void answer(SftpDone done, Request&& request) {
    if (lost_) {
      ready_.emplace_back(std::move(done), lost_outcome());
      return;
    }
    SftpOutcome outcome;
    try {
      outcome.attributes = request();
    } catch (const Failure&) {
      outcome.failure = std::current_exception();
    }
    // A request the server carried out whose answer the failing connection
    // did not bring back.
    if (lost_) outcome = lost_outcome();
    ready_.emplace_back(std::move(done), std::move(outcome));
  }

  SftpOutcome lost_outcome() const {
    SftpOutcome outcome;
    outcome.failure = std::make_exception_ptr(Failure("the SFTP session was given up: " + *lost_));
    return outcome;
  }

  std::vector<std::pair<SftpDone, SftpOutcome>> ready_;
  std::size_t open_uploads_ = 0;
  std::optional<std::string> lost_;

  std::optional<SftpFailure> scripted_failure(const std::string& op, const std::string& path) const {
    if (refuse && refuse(op, path)) return SftpFailure(op + " " + path + ": permission denied", 3);
    if (refuse_with_status) {
      if (const auto status = refuse_with_status(op, path)) return SftpFailure(op + " " + path + ": refused", *status);
    }
    const auto found = failures.find(op + " " + path);
    if (found == failures.end()) return std::nullopt;
    return found->second;
  }
};

}  // namespace respaldo::testing
