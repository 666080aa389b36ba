/*
 * Answers for systems without a store: a lookup finds nothing and does not throw, while saving or
 * asking always does.
 */
#include "base/credential_store.h"

#include "base/failure.h"

namespace respaldo {

bool has_credential_store() { return false; }

std::optional<std::string> read_stored_password(const std::string&) { return std::nullopt; }

void store_password(const std::string&, const std::string&, const std::string&) {
  throw Failure("this system has no credential store that respaldo uses");
}

// Throws without showing the prompt or touching standard input.
std::string ask_for_secret(const std::string&) {
  throw Failure("this system has no credential store that respaldo uses");
}

}  // namespace respaldo
