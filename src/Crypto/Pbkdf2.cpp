#include "Crypto/Pbkdf2.h"

#include <algorithm>
#include <utility>

#include <openssl/evp.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

Pbkdf2::Pbkdf2(DigestAlgorithm algorithm) : algorithm_(std::move(algorithm)) {}

SecureString Pbkdf2::Digest(const SecureString& password, std::string_view salt, int32_t iterations,
                            int32_t keyLength) const {
  SecureString key(static_cast<size_t>(std::max(keyLength, 0)), '\0');
  // OpenSSL 3 refuses a count below one; one round is what such a count means.
  const int rounds = std::max(iterations, 1);
  if (keyLength <= 0 ||
      PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), rounds,
                        algorithm_.GetEvpMd(), keyLength, reinterpret_cast<unsigned char*>(key.data())) != 1) {
    ORVIK_THROW(CryptoException("PKCS5_PBKDF2_HMAC_" + algorithm_.GetName() + " failed"));
  }
  return key;
}
