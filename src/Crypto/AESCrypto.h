// The convenience layer of AES-256-GCM for texts and keys kept in the
// metadata store, in links and in URLs: encrypt a text or secret under a key,
// decrypt it again, hash a text with a key regardless of letter case, and make
// keys.
//
// Stored form of an AESEncryptedData (JoinIvAndCiphertext):
//   bytes 0-11          IV
//   bytes 12 to n-17    cipher text (as long as the plain text)
//   bytes n-16 to n-1   GCM authentication tag
// The tag travels inside `data`, so a wrong key or damaged bytes are refused
// on decryption instead of yielding garbage.
#pragma once

#include <string>
#include <type_traits>

#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Crypto/AESCipher.h"
#include "Crypto/IVGenerator.h"
#include "Platform/SecureString.h"

/// The parameters of one encryption or decryption.
struct AESCryptoParams {
  /// 32 bytes.
  SecureString key;
  /// On encryption an empty iv draws a fresh one from the generator; on
  /// decryption the 12-byte IV used to encrypt.
  std::string iv;
};

/// Result of AESCrypto::Encrypt: the cipher text followed by its 16-byte tag,
/// and the 12-byte IV used.
struct AESEncryptedData {
  MutableBuffer data;
  std::string iv;
};

/// The interface through which components reach an AESCrypto. Failures raise
/// CryptoException (wrapped).
class AESCryptoBase {
 public:
  virtual ~AESCryptoBase() = default;

  /// HMAC-SHA1 under `key` (raw key bytes) of `text` lower-cased as UTF-8; 20
  /// bytes. A text or key above 2,147,483,647 bytes raises
  /// boost::numeric::positive_overflow.
  virtual MutableBuffer KeyedHash(const std::string& text, const std::string& key) const = 0;

  /// Encrypts `plain` under params.key with params.iv, or a fresh IV when that
  /// is empty. Any thread.
  virtual AESEncryptedData Encrypt(const std::string& plain, const AESCryptoParams& params) const = 0;
  virtual AESEncryptedData Encrypt(const SecureString& plain, const AESCryptoParams& params) const = 0;

  /// Decrypts and authenticates the `data` of an AESEncryptedData (cipher text
  /// and tag) with params.key and params.iv. Result is std::string or
  /// SecureString (`Decrypt<SecureString>`, which never lets the plain text
  /// touch unwiped memory). A wrong key, IV or damaged data raises
  /// "EVP_DecryptFinal_ex failed: ..."; data shorter than a tag raises
  /// "Invalid encrypted data length".
  template <typename Result = std::string>
  Result Decrypt(MemRange cipher, const AESCryptoParams& params) const {
    static_assert(std::is_same_v<Result, std::string> || std::is_same_v<Result, SecureString>);
    if constexpr (std::is_same_v<Result, SecureString>) {
      return DecryptToSecureString(cipher, params);
    } else {
      return DecryptToString(cipher, params);
    }
  }

  /// A new 32-byte random key.
  virtual SecureString GenerateKey() const = 0;

 protected:
  virtual std::string DecryptToString(MemRange cipher, const AESCryptoParams& params) const = 0;
  virtual SecureString DecryptToSecureString(MemRange cipher, const AESCryptoParams& params) const = 0;
};

/// Owned by the component that made it (by value or through a unique
/// pointer). May be used from many threads at once: the only shared mutable
/// state is the IV counter.
class AESCrypto : public AESCryptoBase {
 public:
  AESCrypto() = default;

  MutableBuffer KeyedHash(const std::string& text, const std::string& key) const override;
  AESEncryptedData Encrypt(const std::string& plain, const AESCryptoParams& params) const override;
  AESEncryptedData Encrypt(const SecureString& plain, const AESCryptoParams& params) const override;
  SecureString GenerateKey() const override;

 protected:
  std::string DecryptToString(MemRange cipher, const AESCryptoParams& params) const override;
  SecureString DecryptToSecureString(MemRange cipher, const AESCryptoParams& params) const override;

 private:
  AESEncryptedData EncryptBytes(MemRange plain, const AESCryptoParams& params) const;
  void DecryptInto(MemRange cipher, const AESCryptoParams& params, char* plain) const;

  // Built first: the generator, then the cipher.
  mutable IVGenerator generator_;
  AESCipher cipher_;
};

/// Cuts a stored text into IV (first 12 bytes) and data (the rest, cipher
/// text and tag). A text shorter than 12 bytes raises std::bad_alloc.
AESEncryptedData SplitIvAndCiphertext(const std::string& stored);

/// The IV followed by the data bytes (the stored form). Does not check the IV.
std::string JoinIvAndCiphertext(const AESEncryptedData& encrypted);
