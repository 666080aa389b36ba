#include "transfer/name_clashes.h"

#include <optional>
#include <unordered_map>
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

// One local folder on the walk's way down. Its names are kept by their keys,
// so that a name is looked up, never compared with every name before it: a
// folder of thousands of names that fold alike costs as much per name as one
// of two.
struct NameClashes::Folder {
  std::string remote_dir;
  // Of each folded key, the first name met under it and how many were.
  struct Alike {
    std::string first;
    std::size_t met = 0;
  };
  std::unordered_map<std::string, Alike> by_folded;
  // Set once a name met another: what the server does with names here.
  std::optional<NameProbeResult> rules;
  bool probing = false;
  std::vector<std::function<void()>> waiting_for_rules;
  // The names that share their folded key with another, in the order met,
  // while the rules are not known yet; then each is in first_by_server_key.
  std::vector<std::string> not_indexed;
  // Of those names, the first met under each key the server gives them.
  std::unordered_map<std::string, std::string> first_by_server_key;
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
  ++keys_made_;
  Folder::Alike& alike = folder->by_folded[folded_name(name)];
  if (++alike.met == 1) {
    alike.first = name;
    return nullptr;
  }
  // Only names that share a folded key can be one name on a server: the
  // first of a key is indexed once a second name shows that it is shared.
  if (alike.met == 2) index(*folder, alike.first);
  index(*folder, name);

  auto verdict = std::make_shared<Verdict>();
  auto judge = [this, folder = folder.get(), verdict, name, first = alike.first] {
    const NameProbeResult& found = *folder->rules;
    if (found.failure) {
      std::string why;
      try {
        std::rethrow_exception(found.failure);
      } catch (const std::exception& failure) {
        why = failure.what();
      }
      return verdict->settle("cannot tell whether the server takes " + name + " and " + first +
                             " as one name (" + why + "); left for a later run");
    }
    ++keys_made_;
    const std::string& met = folder->first_by_server_key.at(server_name_key(name, found.rules));
    if (met != name) {
      return verdict->settle("the server takes " + name + " and " + met + " in the same folder as one name; " + met +
                             " goes, " + name + " is left for a later run: rename one of them");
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
    for (const auto& waiting : std::exchange(folder->not_indexed, {})) index(*folder, waiting);
    for (auto& judge_one : std::exchange(folder->waiting_for_rules, {})) judge_one();
  };
  // The probe's folder is made in the folder that would hold both names.
  folders_->ensure(folder->remote_dir, [this, folder, told](std::exception_ptr failure) {
    if (failure) return told(NameProbeResult{{}, failure});
    probe_name_rules(*sftp_, folder->remote_dir, told);
  });
}

// Keeps `name` under the key the server gives it, unless a name met earlier
// has that key; before the server has told, it waits in order.
void NameClashes::index(Folder& folder, const std::string& name) {
  if (!folder.rules) {
    folder.not_indexed.push_back(name);
    return;
  }
  if (folder.rules->failure) return;
  ++keys_made_;
  folder.first_by_server_key.try_emplace(server_name_key(name, folder.rules->rules), name);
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
