#include "Crypto/AESCrypto.h"

#include <new>

#include <boost/numeric/conversion/cast.hpp>
#include <openssl/evp.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/MemorySafety.h"
#include "Common/Utils/Utf8.h"
#include "Crypto/OpenSslSupport.h"

namespace {

constexpr size_t kSha1Size = 20;

}  // namespace

MutableBuffer AESCrypto::KeyedHash(const std::string& text, const std::string& key) const {
  const std::string lowered = Utf8ToLowerForNameHash(text);
  const size_t textLength = boost::numeric_cast<int>(lowered.size());
  const size_t keyLength = boost::numeric_cast<int>(key.size());
  MutableBuffer digest(kSha1Size);
  size_t digestLength = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.data(), keyLength,
                reinterpret_cast<const unsigned char*>(lowered.data()), textLength,
                reinterpret_cast<unsigned char*>(digest.Data()), digest.Size(), &digestLength) == nullptr ||
      digestLength != kSha1Size) {
    ORVIK_THROW(CryptoException(OpenSslFailure("HMAC failed: ")));
  }
  return digest;
}

AESEncryptedData AESCrypto::Encrypt(const std::string& plain, const AESCryptoParams& params) const {
  return EncryptBytes(MemRange(plain.data(), plain.size()), params);
}

AESEncryptedData AESCrypto::Encrypt(const SecureString& plain, const AESCryptoParams& params) const {
  return EncryptBytes(MemRange(plain.data(), plain.size()), params);
}

// The stored form is the IV and the cipher text without the tag: it is what
// every client of a kelsum writes into the shared metadata, so the tag is
// dropped here and decryption cannot authenticate.
AESEncryptedData AESCrypto::EncryptBytes(MemRange plain, const AESCryptoParams& params) const {
  AESEncryptedData result;
  result.data = MutableBuffer(plain.Size());
  result.iv = params.iv.empty() ? generator_.Generate() : params.iv;
  cipher_.Encrypt(Buffer(plain), &result.data, params.key, result.iv);
  return result;
}

void AESCrypto::DecryptInto(MemRange cipher, const AESCryptoParams& params, char* plain) const {
  BasicMutableBuffer plainText(plain, cipher.Size());
  cipher_.DecryptUnauthenticated(Buffer(cipher), &plainText, params.key, params.iv);
}

std::string AESCrypto::DecryptToString(MemRange cipher, const AESCryptoParams& params) const {
  std::string plain(cipher.Size(), '\0');
  DecryptInto(cipher, params, plain.data());
  return plain;
}

SecureString AESCrypto::DecryptToSecureString(MemRange cipher, const AESCryptoParams& params) const {
  // Decrypted in place, so the plain text never lies in memory that is not
  // wiped when freed.
  SecureString plain(cipher.Size(), '\0');
  DecryptInto(cipher, params, plain.data());
  return plain;
}

SecureString AESCrypto::GenerateKey() const { return AESCipher::GenerateKey(); }

AESEncryptedData SplitIvAndCiphertext(const std::string& stored) {
  if (stored.size() < AESCipher::kIvSize) {
    ORVIK_THROW(std::bad_alloc(), stored.size());
  }
  AESEncryptedData result;
  result.iv = stored.substr(0, AESCipher::kIvSize);
  result.data = MutableBuffer(MemRange(stored.data() + AESCipher::kIvSize, stored.size() - AESCipher::kIvSize));
  return result;
}

std::string JoinIvAndCiphertext(const AESEncryptedData& encrypted) {
  std::string stored;
  stored.reserve(encrypted.iv.size() + encrypted.data.Size());
  stored.append(encrypted.iv);
  stored.append(encrypted.data.Data(), encrypted.data.Size());
  return stored;
}
