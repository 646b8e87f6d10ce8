// Hands out 12-byte GCM initialisation vectors that never repeat within one
// generator: a 64-bit counter followed by a 32-bit random part drawn once.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

/// IV layout: bytes 0-7 the counter after its increment, least significant
/// byte first (the first IV carries 1); bytes 8-11 the random part as the
/// random generator produced it. Generate may be called from any number of
/// threads at once. Nothing is stored: a new generator starts a new sequence.
class IVGenerator {
 public:
  /// Draws the random part; "RAND_bytes failed: ..." (CryptoException) when
  /// the random generator fails.
  IVGenerator();

  IVGenerator(const IVGenerator&) = delete;
  IVGenerator& operator=(const IVGenerator&) = delete;

  /// Four bytes from OpenSSL's random generator.
  static uint32_t GenerateRandomPart();

  /// The next IV (12 bytes).
  std::string Generate();

 private:
  const uint32_t random_part_;
  std::atomic<uint64_t> counter_{0};
};
