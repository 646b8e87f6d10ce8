#include "KeyStore/Common/KeyStoreCorruptionError.h"

std::string ToString(KeyStoreCorruptionError error) {
  switch (error) {
    case KeyStoreCorruptionError::InvalidChecksum:
      return "InvalidChecksum";
    case KeyStoreCorruptionError::MissingChecksum:
      return "MissingChecksum";
    case KeyStoreCorruptionError::CorruptedChecksumKey:
      return "CorruptedChecksumKey";
    case KeyStoreCorruptionError::LowLevelError:
      return "LowLevelError";
  }
  return std::string();
}
