/*
 * Turns a caller-supplied errno value into a Failure, without reading errno itself.
 */
#include "base/failure.h"

#include <system_error>

namespace respaldo {

Failure os_failure(const std::string& operation, int error_number) {
  return Failure(operation + ": " + std::generic_category().message(error_number));
}

}  // namespace respaldo
