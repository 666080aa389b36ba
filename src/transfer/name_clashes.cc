#include "transfer/name_clashes.h"

#include <optional>
#include <utility>

#include "base/printable.h"
#include "transfer/remote_names.h"
#include "transfer/remote_path.h"

namespace respaldo {

// Whether a name may go, once the server told.
struct NameClashes::Verdict {
  bool settled = false;
  std::string refusal;
  std::vector<std::function<void()>> waiting;

  void settle(std::string why) {
    settled = true;
    refusal = std::move(why);
    for (auto& go_on : std::exchange(waiting, {})) go_on();
  }
};

// One local folder on the walk's way down.
struct NameClashes::Folder {
  std::string remote_dir;
  // The names met in it so far, by the hash of their folded form; a hash
  // keeps each name once, not twice.
  std::unordered_map<std::size_t, std::vector<std::string>> names;
  // Set once a name met another: what the server does with names here.
  std::optional<NameProbeResult> rules;
  bool probing = false;
  std::vector<std::function<void()>> waiting_for_rules;
  // The verdict on the folder's own name, when it met another.
  std::shared_ptr<Verdict> own;
};

NameClashes::NameClashes(std::string remote_dir) {
  way_.push_back(std::make_shared<Folder>());
  way_.back()->remote_dir = std::move(remote_dir);
}

NameClashes::~NameClashes() = default;

void NameClashes::use(SftpSession& sftp, RemoteFolders& folders, bool hold_lost_probes) {
  sftp_ = &sftp;
  folders_ = &folders;
  hold_lost_probes_ = hold_lost_probes;
  for (const auto& folder : std::exchange(lost_probes_, {})) probe(folder);
}

std::shared_ptr<NameClashes::Folder> NameClashes::parent_of(const LocalEntry& entry) {
  // The walk goes depth first: an entry's folder is the one at the depth above
  // it, and what lay deeper is done with.
  const auto depth = static_cast<std::size_t>(entry.depth);
  if (way_.size() > depth) way_.resize(depth);
  return way_.back();
}

void NameClashes::add_folder(const LocalEntry& folder) {
  const auto parent = parent_of(folder);
  const std::string name = utf8(folder.name);
  auto below = std::make_shared<Folder>();
  below->remote_dir = remote_join_names(parent->remote_dir, {name});
  below->own = check(parent, name);
  way_.push_back(std::move(below));
}

void NameClashes::add_file(const LocalEntry& file, Settled settled) {
  const auto parent = parent_of(file);
  std::vector<std::shared_ptr<Verdict>> verdicts;
  for (const auto& folder : way_) {
    if (folder->own) verdicts.push_back(folder->own);
  }
  if (auto own = check(parent, utf8(file.name))) verdicts.push_back(std::move(own));
  wait_all(std::move(verdicts), 0, std::move(settled));
}

std::shared_ptr<NameClashes::Verdict> NameClashes::check(const std::shared_ptr<Folder>& folder,
                                                         const std::string& name) {
  const std::string folded = folded_name(name);
  auto& alike = folder->names[std::hash<std::string>{}(folded)];
  std::vector<std::string> earlier;
  for (const auto& met : alike) {
    if (folded_name(met) == folded) earlier.push_back(met);
  }
  alike.push_back(name);
  if (earlier.empty()) return nullptr;

  auto verdict = std::make_shared<Verdict>();
  auto judge = [folder = folder.get(), verdict, name, earlier = std::move(earlier)] {
    const NameProbeResult& found = *folder->rules;
    for (const auto& met : earlier) {
      if (found.failure) {
        std::string why;
        try {
          std::rethrow_exception(found.failure);
        } catch (const std::exception& failure) {
          why = failure.what();
        }
        return verdict->settle("cannot tell whether the server takes " + name + " and " + met +
                               " as one name (" + why + "); left for a later run");
      }
      if (server_name_key(name, found.rules) == server_name_key(met, found.rules)) {
        return verdict->settle("the server takes " + name + " and " + met + " in the same folder as one name; " +
                               met + " goes, " + name + " is left for a later run: rename one of them");
      }
    }
    verdict->settle({});
  };
  if (folder->rules) {
    judge();
    return verdict;
  }
  folder->waiting_for_rules.push_back(std::move(judge));
  if (!folder->probing) probe(folder);
  return verdict;
}

void NameClashes::probe(const std::shared_ptr<Folder>& folder) {
  folder->probing = true;
  // Told from inside the wait of the session it was asked of.
  const auto told = [this, folder, asked = sftp_](const NameProbeResult& result) {
    if (result.failure && hold_lost_probes_ && asked->lost()) {
      // Not the server's answer: the question goes again over the next
      // session, and the names wait for it.
      lost_probes_.push_back(folder);
      return;
    }
    folder->rules = result;
    for (auto& judge_one : std::exchange(folder->waiting_for_rules, {})) judge_one();
  };
  // The probe's folder is made in the folder that would hold both names.
  folders_->ensure(folder->remote_dir, [this, folder, told](std::exception_ptr failure) {
    if (failure) return told(NameProbeResult{{}, failure});
    probe_name_rules(*sftp_, folder->remote_dir, told);
  });
}

void NameClashes::wait_all(std::vector<std::shared_ptr<Verdict>> verdicts, std::size_t next, Settled settled) {
  while (next < verdicts.size() && verdicts[next]->settled) {
    if (!verdicts[next]->refusal.empty()) return settled(verdicts[next]->refusal);
    ++next;
  }
  if (next == verdicts.size()) return settled({});
  const auto verdict = verdicts[next];
  verdict->waiting.push_back([this, verdicts = std::move(verdicts), next, settled = std::move(settled)]() mutable {
    wait_all(std::move(verdicts), next, std::move(settled));
  });
}

}  // namespace respaldo
