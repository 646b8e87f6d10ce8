// Hands out 12-byte GCM initialisation vectors that never repeat within one
// generator: a 64-bit counter followed by a 32-bit random part drawn once.
//
// Many generators encrypt under one key: every process, every AESCrypto and
// every client of a kelsum makes its own. Were each counter to start at the
// same value, two generators would repeat each other's whole IV sequence
// whenever their 32-bit random parts met, and a repeated GCM nonce under one
// key gives away both secrecy and authentication. So the counter starts at a
// random 64-bit value too: 96 random bits per generator keep sequences apart.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

/// IV layout: bytes 0-7 the counter after its increment, least significant
/// byte first; bytes 8-11 the random part as the random generator produced
/// it. The counter starts at a random value and wraps modulo 2^64, so one
/// generator repeats an IV only after 2^64 calls. Readers take the IV as
/// stored and never interpret its parts. Generate may be called from any
/// number of threads at once. Nothing is stored: a new generator starts a new
/// sequence.
class IVGenerator {
 public:
  /// Draws the random part and the counter's start; "RAND_bytes failed: ..."
  /// (CryptoException) when the random generator fails.
  IVGenerator();

  IVGenerator(const IVGenerator&) = delete;
  IVGenerator& operator=(const IVGenerator&) = delete;

  /// Four bytes from OpenSSL's random generator.
  static uint32_t GenerateRandomPart();

  /// The next IV (12 bytes).
  std::string Generate();

 private:
  const uint32_t randomPart_;
  std::atomic<uint64_t> counter_;
};
