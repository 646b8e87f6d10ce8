/*
 * Seals a name into a link's tail and opens it again. Both functions rely on the same layout, the
 * IV in front and cut off at AESCipher::kIvSize, so they can only change together.
 */
#include "FileSystem/Client/Helpers/DirectLinkName.h"

#include "Common/Buffers/MemRange.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Crypto/AESCipher.h"
#include "Crypto/AESCrypto.h"
#include "Platform/Base64.h"

std::string SealDirectLinkName(const AESCryptoBase& crypto, const SecureString& key, const std::string& name) {
  AESCryptoParams params;
  params.key = key;
  // No IV is set; the one used comes back in the result.
  const AESEncryptedData sealed = crypto.Encrypt(name, params);
  const std::string joined = JoinIvAndCiphertext(sealed);
  return Base64UrlEncode(MemRange(joined.data(), joined.size()));
}

std::string OpenDirectLinkName(const AESCryptoBase& crypto, const SecureString& key, const std::string& tail) {
  const std::string decoded = Base64UrlDecode(tail);
  // Also keeps the subtraction below from wrapping; exactly 12 bytes pass, as an empty name.
  if (decoded.size() < AESCipher::kIvSize) {
    ORVIK_THROW(InvalidArgumentException("The direct link's name is too short."), decoded.size());
  }
  AESCryptoParams params;
  params.key = key;
  params.iv = decoded.substr(0, AESCipher::kIvSize);
  return crypto.Decrypt(MemRange(decoded.data() + AESCipher::kIvSize, decoded.size() - AESCipher::kIvSize), params);
}
