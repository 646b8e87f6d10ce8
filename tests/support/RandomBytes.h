// Bytes no compressor shrinks, the same for the same seed: file contents of
// the tests whose bucket must hold at least as much as was written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

inline std::string RandomBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  std::mt19937 random(seed);
  for (char& byte : bytes) {
    byte = static_cast<char>(random());
  }
  return bytes;
}
