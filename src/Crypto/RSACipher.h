// The RSA primitive of the system: one RSA key and everything done with it:
// generating, reading and writing PEM texts (the private key optionally
// protected by a pass phrase), encrypting with the public key, decrypting
// with the private key, signing and verifying (RSASSA-PSS over SHA-256).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "Common/Buffers/MemRange.h"
#include "Crypto/OpenSslSupport.h"
#include "Platform/SecureString.h"

class BasicMutableBuffer;
class BufferBase;

/// One byte. Pkcs1: PKCS#1 v1.5; Oaep: OAEP with SHA-1 and MGF1-SHA-1, empty
/// label.
enum class RsaEncryptionPadding : uint8_t { Pkcs1 = 0, Oaep = 1 };

/// One byte. Pss: RSASSA-PSS, MGF1 with the signing digest.
enum class RsaSigningPadding : uint8_t { Pss = 0 };

/// A public key as PEM SubjectPublicKeyInfo text.
class PublicKey {
 public:
  explicit PublicKey(std::string pem) : pem_(std::move(pem)) {}
  const std::string& Text() const { return pem_; }

 private:
  std::string pem_;
};

/// A private key as PEM text (PKCS#1, PKCS#8 or encrypted PKCS#8). The copy
/// it keeps is wiped when freed.
class PrivateKey {
 public:
  explicit PrivateKey(const std::string& pem) : pem_(pem.data(), pem.size()) {}
  explicit PrivateKey(SecureString pem) : pem_(std::move(pem)) {}
  const SecureString& Text() const { return pem_; }

 private:
  SecureString pem_;
};

/// Every constructor leaves a key in place or throws. The const operations
/// only read the key and create their own OpenSSL working objects, so they
/// may run on several threads at once. Failures raise CryptoException
/// (wrapped) with the failed step's name and OpenSSL's error text; lengths
/// above 2,147,483,647 bytes raise boost::numeric::positive_overflow. Nothing
/// is logged and no pass phrase is ever asked for interactively.
class RSACipher {
 public:
  /// A new 2048-bit key.
  RSACipher();
  /// A new key of `bits` bits, public exponent 65537.
  explicit RSACipher(int bits);
  /// A public key; such a cipher can only encrypt and verify.
  explicit RSACipher(const PublicKey& key);
  /// An unprotected private key (PKCS#1 or PKCS#8 PEM); a protected one is
  /// refused with "PEM_read_bio_RSAPrivateKey failed: ...".
  explicit RSACipher(const PrivateKey& key);
  /// A protected or unprotected private key; a wrong pass phrase or damaged
  /// text raises WrongCredentialsException. The pass phrase counts up to its
  /// first NUL byte.
  RSACipher(const PrivateKey& key, const SecureString& passphrase);
  /// A key from its numbers, each an unsigned big-endian byte string; an
  /// empty private exponent gives a public-only key.
  RSACipher(const std::string& modulus, const std::string& publicExponent, const SecureString& privateExponent);

  RSACipher(RSACipher&&) noexcept = default;
  RSACipher& operator=(RSACipher&&) noexcept = default;
  RSACipher(const RSACipher&) = delete;
  RSACipher& operator=(const RSACipher&) = delete;
  virtual ~RSACipher();

  /// Returns when `pem` can be read with the pass phrase, else raises
  /// CryptoException "PEM_read_bio_RSAPrivateKey failed: ...".
  static void VerifyPassphrase(const SecureString& passphrase, const std::string& pem);

  /// PEM SubjectPublicKeyInfo text.
  std::string WritePublicKey() const;
  /// PEM PKCS#8 text, unencrypted when `passphrase` is null, else encrypted
  /// with AES-256-CBC under all bytes of the pass phrase.
  std::string WritePrivateKey(const SecureString* passphrase) const;

  /// OpenSSL's padding numbers; an unknown value raises
  /// AssertionFailedException "Unknown padding" / "Unknown signing padding".
  static int GetRsaEncryptionPadding(RsaEncryptionPadding padding);
  static int GetRsaSigningPadding(RsaSigningPadding padding);

  /// The modulus length in bytes (256 for a 2048-bit key): the base of the
  /// plain-text limit, the size of a cipher-text block and of a signature.
  int GetKeySize() const;
  int GetCiphertextSize() const;
  int GetSignatureSize() const;

  /// The largest plain text one block carries: key size - 11 for Pkcs1, - 42
  /// for Oaep.
  int GetMaxBytesDecrypted(RsaEncryptionPadding padding) const;

  /// Encrypts `plain` into the first key-size bytes of `cipher` (its size
  /// stays); returns those bytes. "Plaintext size too big.", "Ciphertext
  /// buffer is too small", "RSA_public_encrypt failed: ...".
  MemRange PublicEncrypt(const BufferBase& plain, BasicMutableBuffer* cipher, RsaEncryptionPadding padding) const;

  /// Decrypts one block into the first bytes of `plain`, which must hold at
  /// least GetMaxBytesDecrypted(padding) bytes; returns the bytes produced.
  /// "Ciphertext size too big.", "Plaintext buffer is too small",
  /// "RSA_private_decrypt failed: ...".
  MemRange PrivateDecrypt(const BufferBase& cipher, BasicMutableBuffer* plain, RsaEncryptionPadding padding) const;

  /// RSASSA-PSS over SHA-256 with the largest salt, into the first bytes of
  /// `signature`; returns the signature bytes.
  MemRange Sign(const BufferBase& data, BasicMutableBuffer* signature, RsaSigningPadding padding) const;

  /// Whether `signature` is a valid signature of `data`; a wrong or damaged
  /// signature gives false.
  bool Verify(const BufferBase& data, const BufferBase& signature, RsaSigningPadding padding) const;

  /// The key, lent.
  evp_pkey_st* Key() const noexcept { return key_.get(); }

 private:
  void InitializeRSAParameters(const std::string& n, const std::string& e, const SecureString& d);

  RsaKeyPtr key_;
};

/// Reads at most `max_length` bytes with one read from standard input into a
/// SecureString, without one trailing line feed (or, failing that, one
/// trailing 0x1A byte). Empty when the read yields nothing, fails or brings
/// more than `max_length` bytes.
SecureString ReadSecureStringFromStdin(int maxLength);
