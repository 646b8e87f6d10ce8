// AES-256 in Galois/Counter Mode over caller buffers: the symmetric cipher of
// file blocks and stored secrets. The caller keeps IV and tag; the cipher
// itself holds nothing but a shared, read-only OpenSSL cipher object.
#pragma once

#include <string>

#include "Common/Logging/Logger.h"

class BasicMutableBuffer;
class BufferBase;
class SecureString;
struct evp_cipher_st;

/// Every call builds and frees its own OpenSSL context, so one object may be
/// used from any number of threads at once. Failures raise CryptoException
/// (wrapped) whose text names the failed OpenSSL call followed by OpenSSL's
/// error text; sizes above 2,147,483,647 bytes raise
/// boost::numeric::positive_overflow. Nothing is logged.
class AESCipher : public Logger {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kIvSize = 12;
  static constexpr size_t kTagSize = 16;

  AESCipher();

  /// Encrypts all of `plain` into the first plain.Size() bytes of `cipher`
  /// (whose size stays as it is) under the 32-byte `key` and 12-byte `iv`;
  /// returns the 16-byte authentication tag. A cipher buffer smaller than
  /// the plain text: "ctext buffer is too small".
  std::string Encrypt(const BufferBase& plain, BasicMutableBuffer* cipher, const SecureString& key,
                      const std::string& iv) const;

  /// Decrypts all of `cipher` into the first cipher.Size() bytes of `plain`
  /// and checks the 16-byte `tag`. A tag that does not authenticate the data
  /// (wrong key, IV, tag or damaged cipher text) raises "EVP_DecryptFinal_ex
  /// failed: ..." and leaves the written plain bytes zeroed; a tag that is
  /// not 16 bytes long raises "Invalid tag length" before anything is
  /// written. A plain buffer smaller than the cipher text: "ptext buffer is
  /// too small".
  void Decrypt(const BufferBase& cipher, BasicMutableBuffer* plain, const SecureString& key, const std::string& iv,
               const std::string& tag) const;

  /// Decrypts `cipher` without any authentication: only for the tagless
  /// stored form of texts and keys that every client of a kelsum writes
  /// (AESCrypto). A wrong key yields wrong bytes, not an error.
  void DecryptUnauthenticated(const BufferBase& cipher, BasicMutableBuffer* plain, const SecureString& key,
                              const std::string& iv) const;

  /// 32 bytes from OpenSSL's random generator; "RAND_bytes failed: ..." when
  /// it fails.
  static SecureString GenerateKey();

 private:
  // Process-wide, fetched once; never freed while the process runs.
  const evp_cipher_st* cipher_;
};
