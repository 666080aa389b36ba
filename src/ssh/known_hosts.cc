#include "ssh/known_hosts.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <string_view>

#include "base/failure.h"
#include "fs/local_files.h"
#include "ssh/libssh2_library.h"

namespace respaldo {
namespace {

// Host-key algorithm names for a libssh2 known-host key type, best first.
std::vector<std::string> algorithms_for_key_type(int key_type) {
  switch (key_type) {
    case LIBSSH2_KNOWNHOST_KEY_ED25519: return {"ssh-ed25519"};
    case LIBSSH2_KNOWNHOST_KEY_ECDSA_256: return {"ecdsa-sha2-nistp256"};
    case LIBSSH2_KNOWNHOST_KEY_ECDSA_384: return {"ecdsa-sha2-nistp384"};
    case LIBSSH2_KNOWNHOST_KEY_ECDSA_521: return {"ecdsa-sha2-nistp521"};
    case LIBSSH2_KNOWNHOST_KEY_SSHRSA: return {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
    case LIBSSH2_KNOWNHOST_KEY_SSHDSS: return {"ssh-dss"};
    default: return {};
  }
}

// The known-host key type of a host key as libssh2_session_hostkey reports it.
int known_host_key_type(int hostkey_type) {
  switch (hostkey_type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA: return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS: return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519: return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default: return LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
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

std::string known_hosts_name(const std::string& host, int port) {
  std::string name = host;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (port == 22) return name;
  return "[" + name + "]:" + std::to_string(port);
}

KnownHosts::KnownHosts(LIBSSH2_SESSION* session, const std::string& file) {
  std::ifstream in(path_from_utf8(file), std::ios::binary);
  if (!in) throw Failure("cannot read the known hosts file " + file);
  hosts_ = libssh2_knownhost_init(session);
  if (hosts_ == nullptr) throw Failure("cannot set up the known hosts: out of memory");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    libssh2_knownhost_readline(hosts_, line.data(), line.size(), LIBSSH2_KNOWNHOST_FILE_OPENSSH);
  }
  if (in.bad()) throw Failure("cannot read the known hosts file " + file);
}

KnownHosts::~KnownHosts() {
  if (hosts_ != nullptr) libssh2_knownhost_free(hosts_);
}

bool KnownHosts::holds(const std::string& name, const char* key, size_t key_length, int libssh2_key_type) const {
  const int key_type = known_host_key_type(libssh2_key_type);
  if (key_type == LIBSSH2_KNOWNHOST_KEY_UNKNOWN) return false;
  const int result = libssh2_knownhost_checkp(
      hosts_, name.c_str(), -1, key, key_length,
      LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | key_type, nullptr);
  return result == LIBSSH2_KNOWNHOST_CHECK_MATCH;
}

std::vector<std::string> KnownHosts::host_key_algorithms(const std::string& name) const {
  std::vector<std::string> algorithms;
  libssh2_knownhost* entry = nullptr;
  libssh2_knownhost* previous = nullptr;
  while (libssh2_knownhost_get(hosts_, &entry, previous) == 0) {
    previous = entry;
    // An entry is ours when the check for our name accepts the entry's own key:
    // that covers plain and hashed names alike.
    const int key_type = entry->typemask & LIBSSH2_KNOWNHOST_KEY_MASK;
    const int result = libssh2_knownhost_checkp(
        hosts_, name.c_str(), -1, entry->key, std::char_traits<char>::length(entry->key),
        LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_BASE64 | key_type, nullptr);
    if (result != LIBSSH2_KNOWNHOST_CHECK_MATCH) continue;
    for (auto& algorithm : algorithms_for_key_type(key_type)) {
      if (std::find(algorithms.begin(), algorithms.end(), algorithm) == algorithms.end()) {
        algorithms.push_back(std::move(algorithm));
      }
    }
  }
  return algorithms;
}

std::vector<std::string> host_key_preference(const std::string& file, const std::string& host, int port) {
  struct SessionFree {
    void operator()(LIBSSH2_SESSION* session) const { libssh2_session_free(session); }
  };
  ensure_libssh2_initialised();
  std::unique_ptr<LIBSSH2_SESSION, SessionFree> session(libssh2_session_init());
  if (!session) throw SettingsError("cannot set up an SSH session: out of memory");

  const std::string name = known_hosts_name(host, port);
  std::vector<std::string> held;
  try {
    held = KnownHosts(session.get(), file).host_key_algorithms(name);
  } catch (const Failure& failure) {
    throw SettingsError(failure.what());
  }
  if (held.empty()) throw SettingsError("the known hosts file " + file + " holds no key for " + name);

  const char** supported = nullptr;
  const int count = libssh2_session_supported_algs(session.get(), LIBSSH2_METHOD_HOSTKEY, &supported);
  std::vector<std::string> usable;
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
  if (count > 0) libssh2_free(session.get(), supported);
  if (usable.empty()) {
    throw SettingsError("the known hosts file " + file + " holds for " + name +
                        " only keys of types this build cannot check (" + join(held, ", ") +
                        "); add the server's key of a type it checks: " + join(checkable, ", "));
  }
  return usable;
}

}  // namespace respaldo
