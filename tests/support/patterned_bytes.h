// Bytes that differ from block to block, so that data out of place shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace respaldo::testing {

inline std::string patterned_bytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

}  // namespace respaldo::testing
