#include "ssh/host_key_algorithms.h"

#include <memory>
#include <string_view>

#include <libssh2.h>

#include "base/failure.h"
#include "hostkeys/known_hosts.h"
#include "ssh/libssh2_library.h"

namespace respaldo {
namespace {

struct SessionFree {
  void operator()(LIBSSH2_SESSION* session) const { libssh2_session_free(session); }
};

std::string join(const std::vector<std::string>& items, const char* separator) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

}  // namespace

std::vector<std::string> host_key_preference(const std::string& file, const std::string& host, int port) {
  const std::vector<std::string> held = held_host_key_algorithms(file, host, port);
  ensure_libssh2_initialised();
  const std::unique_ptr<LIBSSH2_SESSION, SessionFree> session(libssh2_session_init());
  if (!session) throw SettingsError("cannot set up an SSH session: out of memory");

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
    throw SettingsError("the known hosts file " + file + " holds for " + known_hosts_name(host, port) +
                        " only keys of types respaldo cannot check (" + join(held, ", ") +
                        "); add the server's key of a type it checks: " + join(checkable, ", "));
  }
  return usable;
}

}  // namespace respaldo
