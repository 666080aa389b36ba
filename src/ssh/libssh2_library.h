#pragma once

namespace respaldo {

// libssh2_init once for the process, libssh2_exit at its end.
void ensure_libssh2_initialised();

}  // namespace respaldo
