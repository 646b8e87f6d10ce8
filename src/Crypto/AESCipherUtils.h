// Key unwrapping and GCM payloads in the forms the web service uses.
//
// GCM payload, for an IV length i and a tag length t chosen by the caller:
//   bytes 0 to i-1      IV
//   bytes i to n-t-1    cipher text (as long as the plain text)
//   bytes n-t to n-1    authentication tag
// Wrapped key: 40 bytes, the RFC 3394 wrapping of a 32-byte key under a 16-,
// 24- or 32-byte key-encryption key, with the default initial value
// A6A6A6A6A6A6A6A6.
#pragma once

#include <string>

class SecureString;

/// Stateless; any thread. Every failure is a CryptoException (wrapped) whose
/// text names the failed step and, after an OpenSSL call, ends with OpenSSL's
/// error text. Lengths above 2,147,483,647 bytes raise
/// boost::numeric::positive_overflow.
class AESCipherUtils {
 public:
  /// The 32-byte key wrapped in `wrapped` (40 bytes) under `kek`. A kek that
  /// is not 16, 24 or 32 bytes: "AES_set_decrypt_key failed: ..."; a wrapped
  /// text that is not 40 bytes or fails the integrity check:
  /// "AES_unwrap_key failed: ...".
  static SecureString AesUnwrap(const SecureString& kek, const std::string& wrapped);

  /// The plain text of a GCM payload under the 32-byte `key`. A payload
  /// shorter than iv_length + tag_length: "Invalid encrypted data length"; a
  /// tag that does not authenticate: "EVP_DecryptFinal_ex failed: ...".
  static SecureString DecryptGcm256(const SecureString& key, const std::string& data, int ivLength, int tagLength);

  /// The GCM payload of `plain` under the 32-byte `key` with a fresh random
  /// IV of iv_length bytes and a tag of tag_length bytes.
  static std::string EncryptGcm256(const SecureString& key, const SecureString& plain, int ivLength, int tagLength);

  /// `length` bytes from OpenSSL's random generator.
  static std::string GenerateRandomIV(int length);
};
