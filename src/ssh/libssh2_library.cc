/*
 * Ties libssh2's global setup and teardown to one function-local static.
 */
#include "ssh/libssh2_library.h"

#include <libssh2.h>

#include "base/failure.h"

namespace respaldo {

void ensure_libssh2_initialised() {
  struct Library {
    Library() {
      if (libssh2_init(0) != 0) throw Failure("cannot initialise libssh2");
    }
    ~Library() { libssh2_exit(); }
  };
  // If the constructor throws, the next call tries again.
  static Library library;
}

}  // namespace respaldo
