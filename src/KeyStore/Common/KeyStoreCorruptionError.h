#pragma once

#include <cstdint>
#include <string>

/// The kind of damage found in a key store, named in log lines and exception
/// texts ("Detected corrupted key store! Reason: " and the name).
enum class KeyStoreCorruptionError : uint8_t {
  InvalidChecksum = 0,
  MissingChecksum = 1,
  CorruptedChecksumKey = 2,
  LowLevelError = 3,
};

/// "InvalidChecksum", "MissingChecksum", "CorruptedChecksumKey",
/// "LowLevelError"; the empty text for any other value.
std::string ToString(KeyStoreCorruptionError error);
