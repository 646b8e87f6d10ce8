// Password-based key derivation (PBKDF2 of RFC 8018) with HMAC over a named
// digest as the pseudo-random function.
#pragma once

#include <cstdint>
#include <string_view>

#include "Crypto/DigestAlgorithm.h"
#include "Platform/SecureString.h"

/// Immutable after construction; any thread.
class Pbkdf2 {
 public:
  explicit Pbkdf2(DigestAlgorithm algorithm);

  /// `keyLength` bytes derived from the password bytes exactly as given (no
  /// normalisation, no terminator) and the salt. A count of 1 or less runs
  /// one round. A failure raises CryptoException "PKCS5_PBKDF2_HMAC_" + name
  /// + " failed".
  SecureString Digest(const SecureString& password, std::string_view salt, int32_t iterations,
                      int32_t keyLength) const;

  const DigestAlgorithm& Algorithm() const { return algorithm_; }

 private:
  DigestAlgorithm algorithm_;
};
