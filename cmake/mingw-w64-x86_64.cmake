# Cross-building for 64-bit Windows with Debian's mingw-w64 (posix threads, so
# that std::thread and GoogleTest's threading work).
# Programs built with it run here under wine64; see scripts/build-windows.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(RESPALDO_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${RESPALDO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RESPALDO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${RESPALDO_MINGW_TRIPLET}-windres)

# Headers, libraries and CMake packages come from the mingw sysroot and from
# RESPALDO_DEPS_PREFIX (the prefixes the cross-built dependencies are installed
# in, a list), never from this machine's own /usr.
set(RESPALDO_DEPS_PREFIX "" CACHE STRING "Where the cross-built dependencies are installed (a list of prefixes)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RESPALDO_DEPS_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${RESPALDO_MINGW_TRIPLET} ${RESPALDO_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs and tests run through wine64 when CMake or CTest start them.
find_program(RESPALDO_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT RESPALDO_WINE64)
  find_program(RESPALDO_WINE64 NAMES wine64 wine)
endif()
# The wine prefix (wine's Windows installation) lives in the build tree, and
# wine's own diagnostics stay out of the tests' output.
if(RESPALDO_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix WINEDEBUG=-all ${RESPALDO_WINE64})
endif()

# One self-contained program: the C and C++ runtimes and winpthreads are linked
# in, so nothing beyond Windows' own DLLs is needed.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
