/*
 * Judges a file or folder by its owner and its mode bits, and words each problem together with the
 * shell command that cures it. ownership_of takes both facts from the open descriptor, so the path
 * serves only for messages and commands, and hands them to ownership_rule, which decides from its
 * arguments without looking at the file.
 */
#include "fs/ownership.h"

#include <cerrno>
#include <cstdio>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/failure.h"
#include "fs/path_text.h"

namespace respaldo {
namespace {

// "bob", or "uid 1001" for an id without an account.
std::string account_name(unsigned uid) {
  std::vector<char> storage(16384);
  passwd entry{};
  passwd* found = nullptr;
  // For an id without an account getpwuid_r may return 0 and leave found null, so success alone
  // proves nothing.
  if (::getpwuid_r(static_cast<uid_t>(uid), &entry, storage.data(), storage.size(), &found) != 0 ||
      found == nullptr || found->pw_name == nullptr) {
    return "uid " + std::to_string(uid);
  }
  return found->pw_name;
}

std::string account_text(unsigned uid) {
  const std::string name = account_name(uid);
  // The prefix marks account_name's fallback, which already shows the id: 1001 gives "bob (uid
  // 1001)" or plain "uid 1001", not the id twice.
  return name.rfind("uid ", 0) == 0 ? name : name + " (uid " + std::to_string(uid) + ")";
}

// A path as a POSIX shell takes it back: in single quotes unless it holds
// only characters no shell gives a meaning to.
std::string shell_quoted(const std::string& text) {
  const bool plain = !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                             "0123456789_./+-,:@%") == std::string::npos;
  if (plain) return text;
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added,
      // and the quote opened again.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

Ownership ownership_rule(unsigned owner_uid, unsigned mode, unsigned running_uid, const std::filesystem::path& path) {
  Ownership ownership;
  const std::string quoted = shell_quoted(utf8(path));
  std::vector<std::string> problems;
  std::vector<std::string> fixes;
  if (owner_uid != running_uid && owner_uid != 0) {
    problems.push_back("belongs to the account " + account_text(owner_uid) +
                       ", neither to the account that runs respaldo (" + account_name(running_uid) +
                       ") nor to root");
    fixes.push_back("chown " + shell_quoted(account_name(running_uid)) + " " + quoted);
  }
  // 022 is the write bit of group and others: 0664 leaves 020 and blames the group, 0666 leaves
  // 022 and blames other accounts, 0644 leaves 0 and passes.
  if ((mode & 022) != 0) {
    char octal[8];
    // st_mode also carries the file type; the mask drops it, so 0100666 prints as 0666.
    std::snprintf(octal, sizeof octal, "%04o", mode & 07777);
    problems.push_back(std::string("has the mode ") + octal + ", which lets " +
                       ((mode & 022) == 020 ? "its group" : "other accounts") + " change it");
    fixes.push_back("chmod go-w " + quoted);
  }
  // Each problem was pushed together with its fix, so one index serves both lists.
  for (std::size_t i = 0; i < problems.size(); ++i) {
    ownership.problem += (i == 0 ? "" : ", and ") + problems[i];
    ownership.fix += (i == 0 ? "" : " && ") + fixes[i];
  }
  return ownership;
}

Ownership ownership_of(int descriptor, const std::filesystem::path& path, bool) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) throw os_failure("cannot examine " + utf8(path), errno);
  return ownership_rule(status.st_uid, status.st_mode, ::geteuid(), path);
}

}  // namespace respaldo
