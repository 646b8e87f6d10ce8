// One-shot digests and HMACs over a named digest description, with every
// input and output held as a secret.
#pragma once

#include <string_view>

#include "Crypto/DigestAlgorithm.h"
#include "Platform/SecureString.h"

/// Immutable after construction; any thread.
class CryptoHash {
 public:
  explicit CryptoHash(DigestAlgorithm algorithm);

  /// The digest of `data`, as long as the description's output size. A
  /// failing digest raises CryptoException "HASH_" + name + " failed".
  SecureString Digest(std::string_view data) const;

  const DigestAlgorithm& Algorithm() const { return algorithm_; }

 private:
  DigestAlgorithm algorithm_;
};

/// HMAC over the description's digest. Immutable; any thread.
class Hmac {
 public:
  explicit Hmac(DigestAlgorithm algorithm);

  /// HMAC of `data` keyed with `key`, as long as the digest's output. A
  /// failure raises CryptoException "HMAC_" + name + " failed".
  SecureString Digest(std::string_view key, std::string_view data) const;

 private:
  DigestAlgorithm algorithm_;
};
