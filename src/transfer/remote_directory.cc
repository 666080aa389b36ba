#include "transfer/remote_directory.h"

#include <optional>
#include <utility>

#include "base/failure.h"
#include "transfer/remote_path.h"

namespace respaldo {

// One folder of the remote tree as far as this run has met it.
struct RemoteFolders::Folder {
  std::string name;          // one component; empty for a root
  Folder* parent = nullptr;  // null for a root
  bool absolute = false;
  std::map<std::string, std::unique_ptr<Folder>> children;
  // Seen standing or made in this run: a folder made below it needs no
  // question about it.
  bool stands = false;
  // While it is being made: who made it happen, and whoever heard "missing"
  // meanwhile and asks again once the making has ended.
  bool being_made = false;
  Done maker;
  std::string making_path;  // as the one who asked for it wrote it
  std::vector<Done> asking_again;
  std::vector<std::string> asking_again_paths;
  // How often its making has ended, to tell a "missing" that was asked before
  // the folder was made from one asked after.
  std::uint64_t makings_ended = 0;

  // Its path in normal form, built when a request needs it.
  std::string path() const {
    if (parent == nullptr) return absolute ? "/" : ".";
    std::vector<const Folder*> chain;
    for (const Folder* at = this; at->parent != nullptr; at = at->parent) chain.push_back(at);
    std::string text;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (absolute || it != chain.rbegin()) text += '/';
      text += (*it)->name;
    }
    return text;
  }
};

RemoteFolders::RemoteFolders(SftpSession& sftp)
    : sftp_(sftp), absolute_root_(std::make_unique<Folder>()), relative_root_(std::make_unique<Folder>()) {
  absolute_root_->absolute = true;
  absolute_root_->stands = true;  // "/" is taken as present
}

RemoteFolders::~RemoteFolders() = default;

RemoteFolders::Folder& RemoteFolders::folder_at(const std::string& remote_dir) {
  const bool absolute = !remote_dir.empty() && (remote_dir.front() == '/' || remote_dir.front() == '\\');
  Folder* folder = absolute ? absolute_root_.get() : relative_root_.get();
  for (auto& name : remote_components(remote_dir)) {
    auto& child = folder->children[name];
    if (!child) {
      child = std::make_unique<Folder>();
      child->name = std::move(name);
      child->parent = folder;
      child->absolute = absolute;
    }
    folder = child.get();
  }
  return *folder;
}

void throw_unless_folder(const RemoteAttributes& attributes, const std::string& path) {
  switch (attributes.type) {
    case RemoteType::kFolder:
    case RemoteType::kUnknown:  // a server that names no type: the requests in it will tell
      return;
    case RemoteType::kFile:
      throw Failure(path + " is a file on the server, not a folder");
    case RemoteType::kLink:  // a stat follows links: only a broken one could say so
    case RemoteType::kOther:
      throw Failure(path + " on the server is not a folder");
  }
}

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
  // The folder itself is asked for exactly as the caller wrote it.
  ask(folder_at(remote_dir), remote_dir, std::move(done));
}

void RemoteFolders::ask(Folder& folder, std::string path, Done done) {
  const std::uint64_t ended_before = folder.makings_ended;
  sftp_.start_stat(path, [this, &folder, path, ended_before, done = std::move(done)](const SftpOutcome& outcome) mutable {
    if (!outcome.failure) {
      try {
        throw_unless_folder(outcome.attributes, path);
      } catch (const Failure&) {
        return done(std::current_exception());
      }
      folder.stands = true;
      return done(nullptr);
    }
    if (!is_no_such_file(outcome.failure)) return done(outcome.failure);
    if (folder.being_made) {
      folder.asking_again.push_back(std::move(done));
      folder.asking_again_paths.push_back(std::move(path));
      return;
    }
    // Made (or tried) since this stat was sent: its answer is out of date.
    if (folder.makings_ended != ended_before) return ask(folder, std::move(path), std::move(done));
    make(folder, std::move(path), std::move(done));
  });
}

void RemoteFolders::make(Folder& folder, std::string path, Done done) {
  folder.being_made = true;
  folder.maker = std::move(done);
  folder.making_path = std::move(path);
  folder.stands = false;
  Folder* parent = folder.parent;
  if (parent == nullptr) {
    // Only "." is its own parent; climbing further would ask the same question
    // for ever.
    return made(folder, std::make_exception_ptr(Failure(
                            "cannot create " + folder.making_path +
                            ": the server reports it missing and there is no directory above it")));
  }
  if (parent->stands) return create(folder);
  // The parent's own question carries no more than the folder waiting on it,
  // however deep the chain of missing folders above.
  ask(*parent, parent->path(), [this, &folder](std::exception_ptr failure) {
    if (failure) return made(folder, failure);
    create(folder);
  });
}

void RemoteFolders::create(Folder& folder) {
  sftp_.start_mkdir(folder.making_path, [this, &folder](const SftpOutcome& outcome) {
    // Perhaps a file holds the name: a path that ends in "/" names no file, so
    // its stat said "no such file". Asked without the "/", the server tells.
    if (!is_refusal_with(outcome.failure, {kSftpFailure, kSftpFileAlreadyExists}) ||
        folder.path() == folder.making_path) {
      return made(folder, outcome.failure);
    }
    sftp_.start_stat(folder.path(), [this, &folder, refused = outcome.failure](const SftpOutcome& seen) {
      if (!seen.failure) {
        try {
          throw_unless_folder(seen.attributes, folder.making_path);
        } catch (const Failure&) {
          return made(folder, std::current_exception());
        }
      }
      made(folder, refused);
    });
  });
}

void RemoteFolders::made(Folder& folder, std::exception_ptr failure) {
  Done maker = std::move(folder.maker);
  std::vector<Done> waiting = std::move(folder.asking_again);
  std::vector<std::string> paths = std::move(folder.asking_again_paths);
  folder.maker = nullptr;
  folder.asking_again.clear();
  folder.asking_again_paths.clear();
  folder.being_made = false;
  folder.stands = !failure;
  ++folder.makings_ended;
  maker(failure);
  // Each asks again: the folder stands now, or it is theirs to make.
  for (std::size_t i = 0; i < waiting.size(); ++i) ask(folder, std::move(paths[i]), std::move(waiting[i]));
}

}  // namespace respaldo
