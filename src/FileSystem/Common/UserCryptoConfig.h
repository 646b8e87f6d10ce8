// The unlocked key material of one user of one kelsum: the kelsum key (the
// symmetric secret the kelsum's members share, under which configuration
// values and other kelsum-wide secrets are stored), the user's RSA key pair,
// and the kelsum's config key pair (a second RSA pair whose private key is
// stored only encrypted, opened by a member's own pair or by a single-sign-on
// key). It implements the crypto configuration the configuration manager
// holds (::UserCryptoConfig), and adds the unlocks and the password check.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "Common/Kelsum/KelsumVersion.h"
#include "Crypto/AESCrypto.h"
#include "Crypto/RSACryptoHelper.h"
#include "FileSystem/Auth/Interface/CryptoConfigs.h"
#include "Platform/SecureString.h"

class Tuple;

namespace Auth {

/// AES-GCM cipher text (tag included) with the initialisation vector that
/// made it, as AESCrypto returns it and SplitIvAndCiphertext cuts it.
using EncryptedBlob = AESEncryptedData;

/// Public key PEM and private key PEM, as RSACryptoHelper::ExportKeyPair
/// returns them.
using KeyPairText = std::pair<std::string, std::string>;

/// Made complete by one of its factories, then shared read-only
/// (std::shared_ptr): the read operations may run on any number of threads
/// at once, the only state they change being the IV counter, which is
/// atomic. The three setters are for the one owner that holds it before it
/// is shared. Every RSA helper it makes gets the kelsum's version, which
/// chooses its padding. Both key strings are wiped when replaced or freed.
class UserCryptoConfig final : public ::UserCryptoConfig {
 public:
  UserCryptoConfig(const UserCryptoConfig&) = delete;
  UserCryptoConfig& operator=(const UserCryptoConfig&) = delete;
  ~UserCryptoConfig() override;

  /// The user's pair from its private key PEM, with a kelsum key in the clear.
  static std::unique_ptr<UserCryptoConfig> CreateFromPrivateKey(const SecureString& kelsumKey,
                                                                const std::string& privateKeyPem,
                                                                KelsumVersion version);
  /// A newly generated user pair. The password is not used.
  static std::unique_ptr<UserCryptoConfig> CreateWithNewKey(const SecureString& password,
                                                            const SecureString& kelsumKey, KelsumVersion version);
  /// The user's pair read with the password (WrongCredentialsException when
  /// it is wrong); the kelsum key decrypted with it (taken as it is when the
  /// password is empty); the config pair, when `encryptedConfigKeyKey` is
  /// not empty and decrypts to a key that is not empty, decrypted from
  /// `encryptedConfigKey` under that key.
  static std::unique_ptr<UserCryptoConfig> CreateForPasswordUnlock(
      const SecureString& password, const std::string& encryptedKelsumKey, const KeyPairText& userKeyPair,
      const std::string& encryptedConfigKeyKey, const EncryptedBlob& encryptedConfigKey, KelsumVersion version);
  /// The config pair decrypted under the single-sign-on `aesKey`; the user's
  /// pair from `userKeyTuple` (none when the tuple is empty); the kelsum key
  /// decrypted with the config pair.
  static std::unique_ptr<UserCryptoConfig> CreateForSsoUnlock(const SecureString& aesKey,
                                                              const EncryptedBlob& encryptedConfigKey,
                                                              const std::string& encryptedKelsumKey,
                                                              const Tuple& userKeyTuple, KelsumVersion version);

  SecureString GetKelsumKey() const;
  /// Empty when there is no config pair.
  SecureString GetConfigPrivateKey() const;
  /// The config pair, which the configuration keeps owning; null when there
  /// is none. Valid until the pair is replaced (SetConfigCrypto,
  /// SetConfigKey).
  const RSACryptoHelper* GetConfigCrypto() const;
  /// Whether the configuration holds the user's own pair: a single-sign-on
  /// user's holds none until the user is given one.
  bool HasUserKeyPair() const;

  /// The user-key operations raise InvalidStateException "No user key pair."
  /// on a configuration without one.
  KeyPairText ExportUserKeyPair() const;
  /// The private key PEM protected by `passphrase`.
  std::string ExportUserPrivateKeyProtected(const SecureString& passphrase) const;
  /// Base64 of one RSA block.
  std::string EncryptWithUserKey(const std::string& data) const;
  std::string DecryptWithUserKey(const std::string& text) const;

  /// AES-GCM under the kelsum key with a fresh IV, returned in `iv`.
  std::string EncryptWithKelsumKey(const std::string& plain, std::string& iv) const;
  std::string DecryptWithKelsumKey(const std::string& cipher, const std::string& iv) const;
  /// The IV followed by the cipher text, and back.
  std::string EncryptToStoredForm(const std::string& plain) const override;
  std::string DecryptStoredForm(const std::string& stored) const override;

  /// Whether `password` opens `protectedPrivateKeyPem`: WrongCredentialsException
  /// with its standard text when it does not (also for a text that is no PEM
  /// or an empty password), nothing when it does. Reads no field.
  void CheckPassword(const SecureString& password, const std::string& protectedPrivateKeyPem) const;

  /// The config pair becomes `helper`'s; nothing changes when exporting its
  /// private key fails.
  void SetConfigCrypto(std::unique_ptr<RSACryptoHelper> helper);
  /// The config private key decrypted under `aesKey`, then its pair; both
  /// are replaced together once the pair exists, so a key that does not
  /// load changes nothing.
  void SetConfigKey(const SecureString& aesKey, const EncryptedBlob& encryptedConfigKey, KelsumVersion version);
  /// The user's pair from the private key PEM that element 0 of the
  /// decrypted tuple holds; each element of `encryptedKeyTuple` is one RSA
  /// block for the config pair. The old pair stays until the new one exists.
  /// InvalidStateException "No config key pair." without a config pair.
  /// Also for a shared configuration, by the one actor that uses the user's
  /// pair (the user session), when the user is given a pair while logged
  /// in: the other holders read the kelsum key only.
  void SetUserKeyFromTuple(const Tuple& encryptedKeyTuple, KelsumVersion version);

 private:
  UserCryptoConfig();

  const RSACryptoHelper& UserCrypto() const;
  std::string EncryptWith(const SecureString& key, const std::string& plain, std::string& iv) const;
  std::string DecryptWith(const SecureString& key, const std::string& cipher, const std::string& iv) const;

  // Freed in the reverse order: the AES engine, the config pair, the user
  // pair, then both key strings, wiped.
  SecureString kelsumKey_;
  SecureString configPrivateKey_;
  std::unique_ptr<RSACryptoHelper> userCrypto_;
  std::unique_ptr<RSACryptoHelper> configCrypto_;
  std::unique_ptr<AESCrypto> aesCrypto_;
};

}  // namespace Auth
