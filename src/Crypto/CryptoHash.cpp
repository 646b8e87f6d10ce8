#include "Crypto/CryptoHash.h"

#include <utility>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

CryptoHash::CryptoHash(DigestAlgorithm algorithm) : algorithm_(std::move(algorithm)) {}

SecureString CryptoHash::Digest(std::string_view data) const {
  SecureString digest(static_cast<size_t>(algorithm_.GetSize()), '\0');
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
                 algorithm_.GetEvpMd(), nullptr) != 1) {
    ORVIK_THROW(CryptoException("HASH_" + algorithm_.GetName() + " failed"));
  }
  digest.resize(length);
  return digest;
}

Hmac::Hmac(DigestAlgorithm algorithm) : algorithm_(std::move(algorithm)) {}

SecureString Hmac::Digest(std::string_view key, std::string_view data) const {
  SecureString mac(static_cast<size_t>(EVP_MAX_MD_SIZE), '\0');
  unsigned int length = 0;
  // HMAC() takes a null key as "no key"; an empty key must still be a key.
  static const unsigned char kNoByte = 0;
  const auto* keyBytes = key.empty() ? &kNoByte : reinterpret_cast<const unsigned char*>(key.data());
  if (HMAC(algorithm_.GetEvpMd(), keyBytes, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           reinterpret_cast<unsigned char*>(mac.data()), &length) == nullptr) {
    ORVIK_THROW(CryptoException("HMAC_" + algorithm_.GetName() + " failed"));
  }
  mac.resize(length);
  return mac;
}
