/*
 * Answers questions about a server's keys by reading the known hosts file again for each of them.
 * The text passes from read_whole_file() through parse_known_hosts() to keys_for_server(), which
 * gets hashed_name_matches() as its test for hashed host names; the status and the verdict are
 * then worked out from the keys found. host_key_preference() also opens an unconnected SSH
 * session, only to ask libssh2 which algorithms it supports. Sessions and known-hosts collections
 * sit in owning pointers, so an exception frees them too.
 */
#include "ssh/known_hosts.h"

#include <memory>

#include <libssh2.h>

#include "base/failure.h"
#include "fs/local_files.h"
#include "fs/small_file.h"
#include "ssh/libssh2_library.h"

namespace respaldo {
namespace {

struct SessionFree {
  void operator()(LIBSSH2_SESSION* session) const { libssh2_session_free(session); }
};
using SessionPointer = std::unique_ptr<LIBSSH2_SESSION, SessionFree>;

struct KnownHostsFree {
  void operator()(LIBSSH2_KNOWNHOSTS* hosts) const { libssh2_knownhost_free(hosts); }
};
using KnownHostsPointer = std::unique_ptr<LIBSSH2_KNOWNHOSTS, KnownHostsFree>;

SessionPointer new_session() {
  ensure_libssh2_initialised();
  SessionPointer session(libssh2_session_init());
  if (!session) throw Failure("cannot set up an SSH session: out of memory");
  return session;
}

// Read the way the settings are: a FIFO or a device named by mistake must not
// hold the run or fill its memory.
std::string read_whole_file(const std::string& file) {
  constexpr std::uint64_t kLargestKnownHostsFile = 16 * 1024 * 1024;
  try {
    return read_small_regular_file(path_from_utf8(file), kLargestKnownHostsFile);
  } catch (const Failure& failure) {
    throw Failure("cannot read the known hosts file " + file + ": " + failure.what());
  }
}

std::string join(const std::vector<std::string>& items, const char* separator) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

}  // namespace

bool hashed_name_matches(std::string_view hashed_field, std::string_view name) {
  // libssh2's own check of one hashed entry holding a stand-in key: it matches
  // exactly when the HMAC-SHA1 of the name under the entry's salt is the hash.
  const auto separator = hashed_field.rfind('|');
  // In "|1|c2FsdA==|aGFzaA==" the last bar is at 11, so the salt is the 8 characters from 3 and
  // the hash starts at 12. A bare "|1|" has its last bar at 2 and is refused.
  if (!hashed_field.starts_with("|1|") || separator < 3) return false;
  const std::string salt(hashed_field.substr(3, separator - 3));
  const std::string hash(hashed_field.substr(separator + 1));
  const std::string host(name);
  static constexpr char kStandInKey[] = "stand-in";

  const SessionPointer session = new_session();
  // Declared after the session so that it is destroyed first: the collection is freed through the
  // session's memory functions.
  KnownHostsPointer hosts(libssh2_knownhost_init(session.get()));
  if (!hosts) throw Failure("cannot set up the known hosts: out of memory");
  const int type = LIBSSH2_KNOWNHOST_KEYENC_BASE64 | LIBSSH2_KNOWNHOST_KEY_SSHRSA;
  // For a SHA1 entry libssh2 takes the base64 hash in place of the host name, with the salt beside
  // it. An entry it does not accept counts as no match.
  if (libssh2_knownhost_addc(hosts.get(), hash.c_str(), salt.c_str(), kStandInKey, sizeof kStandInKey - 1, nullptr,
                             0, LIBSSH2_KNOWNHOST_TYPE_SHA1 | type, nullptr) != 0) {
    return false;
  }
  // Port -1 makes libssh2 compare the name as it stands, so the caller passes "[host]:port" where
  // the port is part of it. The key is the one added above, which leaves the name alone to decide.
  return libssh2_knownhost_checkp(hosts.get(), host.c_str(), -1, kStandInKey, sizeof kStandInKey - 1,
                                  LIBSSH2_KNOWNHOST_TYPE_PLAIN | type, nullptr) == LIBSSH2_KNOWNHOST_CHECK_MATCH;
}

KeysForHost read_keys_for_server(const std::string& file, const std::string& host, int port) {
  return keys_for_server(parse_known_hosts(read_whole_file(file)), host, port, hashed_name_matches);
}

HostKeyStatus known_host_key_status(const std::string& file, const std::string& host, int port,
                                    std::string_view server_key) {
  return host_key_status(read_keys_for_server(file, host, port), server_key);
}

HostKeyVerdict known_host_key_verdict(const std::string& file, const std::string& host, int port,
                                      std::string_view server_key) {
  // One reading serves all three answers, so they cannot come from different states of the file.
  const KeysForHost keys = read_keys_for_server(file, host, port);
  return HostKeyVerdict{host_key_status(keys, server_key), admitting_line(keys, server_key), !keys.known.empty()};
}

std::vector<std::string> host_key_preference(const std::string& file, const std::string& host, int port) {
  const std::string name = known_hosts_name(host, port);
  KeysForHost keys;
  SessionPointer session;
  // Both steps report trouble as Failure; it becomes SettingsError here, the type this function's
  // other refusals have.
  try {
    keys = read_keys_for_server(file, host, port);
    session = new_session();
  } catch (const Failure& failure) {
    throw SettingsError(failure.what());
  }
  const std::vector<std::string> held = host_key_algorithms(keys);
  if (held.empty()) {
    // Lines for the host whose keys are all revoked leave nothing to trust.
    throw SettingsError("the known hosts file " + file + " holds no key for " + name +
                        (keys.known.empty() ? "" : " that is not revoked"));
  }

  const char** supported = nullptr;
  const int count = libssh2_session_supported_algs(session.get(), LIBSSH2_METHOD_HOSTKEY, &supported);
  std::vector<std::string> usable;
  // Going through the held algorithms first keeps their order in the result, whatever order
  // libssh2 lists its own in.
  for (const auto& algorithm : held) {
    for (int i = 0; i < count; ++i) {
      if (algorithm == supported[i]) usable.push_back(algorithm);
    }
  }
  // What the user could fetch instead (certificates aside, which known_hosts
  // files do not hold as plain keys).
  std::vector<std::string> checkable;
  for (int i = 0; i < count; ++i) {
    if (std::string_view(supported[i]).find("-cert-") == std::string_view::npos) checkable.emplace_back(supported[i]);
  }
  // Freed before the check below, which may throw; usable and checkable hold their own copies of
  // the names.
  if (count > 0) libssh2_free(session.get(), supported);
  if (usable.empty()) {
    throw SettingsError("the known hosts file " + file + " holds for " + name +
                        " only keys of types respaldo cannot check (" + join(held, ", ") +
                        "); add the server's key of a type it checks: " + join(checkable, ", "));
  }
  return usable;
}

}  // namespace respaldo
