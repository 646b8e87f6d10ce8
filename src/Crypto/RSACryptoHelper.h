// The form in which the rest of the system holds an RSA key: an object that
// encrypts texts to Base64 text and decrypts them again, decrypts sequences
// of Base64 blocks, signs and verifies, and exports its key pair as PEM. Its
// paddings follow the kelsum format version it is built for, and it refuses
// private-key operations when it holds only a public key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "Common/Kelsum/KelsumVersion.h"
#include "Crypto/RSACipher.h"

/// The interface through which chunked tuple encryption and other callers
/// reach an RSA key. Implementations are immutable; any thread.
class RSACryptoBase {
 public:
  virtual ~RSACryptoBase() = default;

  /// The Base64 text of one RSA block holding `plain`.
  virtual std::string Encrypt(const std::string& plain) const = 0;
  /// The plain text of one Base64 block.
  virtual std::string Decrypt(const std::string& text) const = 0;
  /// The largest plain text Encrypt accepts (a positive number).
  virtual int GetMaxBytesDecrypted() const = 0;
};

/// Bit set of the operations an RSACryptoHelper may perform.
enum class RsaCapability : uint8_t {
  Encrypt = 1,
  Decrypt = 2,
  Sign = 4,
  Verify = 8,
  PublicOnly = 1 | 8,
  All = 1 | 2 | 4 | 8,
};

/// Oaep for versions above 4, Pkcs1 for 4 and below.
RsaEncryptionPadding RsaEncryptionPaddingFor(KelsumVersion version);
/// Pss for every version.
RsaSigningPadding RsaSigningPaddingFor(KelsumVersion version);

/// Holds its RSACipher by value and never changes after construction.
/// Failures of the cipher pass through unchanged; private-key operations on
/// a public-only object raise InvalidStateException. Nothing is logged.
/// Base64 texts use the standard alphabet with a CR LF after every 72
/// characters.
class RSACryptoHelper : public RSACryptoBase {
 public:
  /// A new 2048-bit key.
  explicit RSACryptoHelper(KelsumVersion version);
  /// A public key: can only encrypt and verify.
  RSACryptoHelper(const PublicKey& key, KelsumVersion version);
  /// An unprotected private key.
  RSACryptoHelper(const PrivateKey& key, KelsumVersion version);
  /// A protected private key; a wrong pass phrase raises
  /// WrongCredentialsException.
  RSACryptoHelper(const PrivateKey& key, const SecureString& passphrase, KelsumVersion version);

  std::string Encrypt(const std::string& plain) const override;
  std::string Decrypt(const std::string& text) const override;
  int GetMaxBytesDecrypted() const override;

  /// The concatenated plain texts of a run of Base64 blocks, each exactly
  /// 4 * ceil(key size / 3) characters without line breaks. A length that is
  /// not a multiple of that raises CryptoException "Ciphertext size is not
  /// aligned on blocks." before anything is decrypted.
  std::string DecryptBlocked(const std::string& text) const;

  /// The Base64 text of an RSASSA-PSS (SHA-256) signature of `data`.
  std::string Sign(const std::string& data) const;
  /// Whether `signature` (Base64) is a valid signature of `data`.
  bool Verify(const std::string& data, const std::string& signature) const;

  /// The public key and the unprotected private key, both PEM.
  std::pair<std::string, std::string> ExportKeyPair() const;
  /// The public key and the private key protected by `passphrase`, both PEM.
  std::pair<std::string, std::string> ExportKeyPairProtected(const SecureString& passphrase) const;

  RsaEncryptionPadding GetEncryptionPadding() const { return encryptionPadding_; }

 private:
  RSACryptoHelper(RSACipher&& cipher, RsaCapability capabilities, KelsumVersion version);
  bool Has(RsaCapability capability) const;

  RSACipher cipher_;
  RsaEncryptionPadding encryptionPadding_;
  RsaSigningPadding signingPadding_;
  RsaCapability capabilities_;
};

std::unique_ptr<RSACryptoHelper> CreateRSACryptoHelperWithNewKey(KelsumVersion version);
std::unique_ptr<RSACryptoHelper> CreateRSACryptoHelperFromPublicKey(const std::string& pem, KelsumVersion version);
std::unique_ptr<RSACryptoHelper> CreateRSACryptoHelperFromPrivateKey(const std::string& pem, KelsumVersion version);
std::unique_ptr<RSACryptoHelper> CreateRSACryptoHelperFromProtectedPrivateKey(const std::string& pem,
                                                                              const SecureString& passphrase,
                                                                              KelsumVersion version);
