/*
 * Holds the keys of an unlocked user and does the encryption that depends on them. There are up to
 * three: the user's RSA pair, the config RSA pair and the symmetric kelsum key. The factories
 * differ in the order in which one key opens the next: a password opens the user key, which leads
 * to the other two, while in the SSO case an AES key opens the config key, which then opens the
 * user key and the kelsum key. Either RSA pair may be absent afterwards, and the methods that need
 * the user pair throw then.
 */
#include "FileSystem/Common/UserCryptoConfig.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/Tuple.h"
#include "Crypto/RSACipher.h"
#include "Crypto/TupleEncryption.h"
#include "Platform/SecretTaking.h"

namespace Auth {

// Each factory starts from this constructor, so aesCrypto_ is set before any of them decrypts and
// the methods below use it without a check.
UserCryptoConfig::UserCryptoConfig() : aesCrypto_(std::make_unique<AESCrypto>()) {}

UserCryptoConfig::~UserCryptoConfig() = default;

// Leaves the config pair unset: GetConfigCrypto returns null and GetConfigPrivateKey an empty
// string until SetConfigCrypto or SetConfigKey is called.
std::unique_ptr<UserCryptoConfig> UserCryptoConfig::CreateFromPrivateKey(const SecureString& kelsumKey,
                                                                         const std::string& privateKeyPem,
                                                                         KelsumVersion version) {
  std::unique_ptr<UserCryptoConfig> config(new UserCryptoConfig());
  config->userCrypto_ = CreateRSACryptoHelperFromPrivateKey(privateKeyPem, version);
  config->kelsumKey_ = kelsumKey;
  return config;
}

std::unique_ptr<UserCryptoConfig> UserCryptoConfig::CreateWithNewKey(const SecureString& /*password*/,
                                                                     const SecureString& kelsumKey,
                                                                     KelsumVersion version) {
  std::unique_ptr<UserCryptoConfig> config(new UserCryptoConfig());
  config->userCrypto_ = CreateRSACryptoHelperWithNewKey(version);
  config->kelsumKey_ = kelsumKey;
  return config;
}

std::unique_ptr<UserCryptoConfig> UserCryptoConfig::CreateForPasswordUnlock(
    const SecureString& password, const std::string& encryptedKelsumKey, const KeyPairText& userKeyPair,
    const std::string& encryptedConfigKeyKey, const EncryptedBlob& encryptedConfigKey, KelsumVersion version) {
  std::unique_ptr<UserCryptoConfig> config(new UserCryptoConfig());
  // Has to come first, because the kelsum key and the key of the config key are both decrypted
  // with this pair. An exception here or further down leaves the caller without any object, not
  // with a half-filled one.
  config->userCrypto_ = CreateRSACryptoHelperFromProtectedPrivateKey(userKeyPair.second, password, version);
  // With an empty password, encryptedKelsumKey is taken as the kelsum key itself, byte for byte;
  // otherwise the user's private key decrypts it.
  config->kelsumKey_ = password.empty() ? SecureString(encryptedKelsumKey.data(), encryptedKelsumKey.size())
                                        : TakeSecret(config->userCrypto_->Decrypt(encryptedKelsumKey));
  // A user without a config key is a valid result, not an error: the object is returned with the
  // user pair and the kelsum key only.
  if (encryptedConfigKeyKey.empty()) {
    return config;
  }
  // Two steps lead to the config key: RSA yields a symmetric key, and that key with the stored IV
  // decrypts the private key text.
  const SecureString configKeyKey = TakeSecret(config->userCrypto_->Decrypt(encryptedConfigKeyKey));
  if (configKeyKey.empty()) {
    return config;
  }
  config->configPrivateKey_ = config->aesCrypto_->Decrypt<SecureString>(
      encryptedConfigKey.data.GetRange(), AESCryptoParams{configKeyKey, encryptedConfigKey.iv});
  config->configCrypto_ = std::make_unique<RSACryptoHelper>(PrivateKey(config->configPrivateKey_), version);
  return config;
}

std::unique_ptr<UserCryptoConfig> UserCryptoConfig::CreateForSsoUnlock(const SecureString& aesKey,
                                                                       const EncryptedBlob& encryptedConfigKey,
                                                                       const std::string& encryptedKelsumKey,
                                                                       const Tuple& userKeyTuple,
                                                                       KelsumVersion version) {
  std::unique_ptr<UserCryptoConfig> config(new UserCryptoConfig());
  // Must run before the two steps below, which both decrypt with the config pair it sets.
  config->SetConfigKey(aesKey, encryptedConfigKey, version);
  // An empty tuple means that there is no user pair: HasUserKeyPair then returns false, but the
  // kelsum key is still unlocked, since it depends on the config pair alone.
  if (userKeyTuple.DataSize() != 0) {
    config->SetUserKeyFromTuple(userKeyTuple, version);
  }
  config->kelsumKey_ = TakeSecret(config->configCrypto_->Decrypt(encryptedKelsumKey));
  return config;
}

SecureString UserCryptoConfig::GetKelsumKey() const { return kelsumKey_; }

SecureString UserCryptoConfig::GetConfigPrivateKey() const { return configPrivateKey_; }

// The pointer stays owned by this object, is null without a config pair, and dangles once
// SetConfigCrypto or SetConfigKey has replaced the pair.
const RSACryptoHelper* UserCryptoConfig::GetConfigCrypto() const { return configCrypto_.get(); }

bool UserCryptoConfig::HasUserKeyPair() const { return userCrypto_ != nullptr; }

// The one place where a missing user pair is detected; the export, encrypt and decrypt methods for
// the user key go through it and so fail with the same exception.
const RSACryptoHelper& UserCryptoConfig::UserCrypto() const {
  if (!userCrypto_) {
    ORVIK_THROW(InvalidStateException("No user key pair."));
  }
  return *userCrypto_;
}

KeyPairText UserCryptoConfig::ExportUserKeyPair() const { return UserCrypto().ExportKeyPair(); }

std::string UserCryptoConfig::ExportUserPrivateKeyProtected(const SecureString& passphrase) const {
  return UserCrypto().ExportKeyPairProtected(passphrase).second;
}

std::string UserCryptoConfig::EncryptWithUserKey(const std::string& data) const {
  return UserCrypto().Encrypt(data);
}

std::string UserCryptoConfig::DecryptWithUserKey(const std::string& text) const {
  return UserCrypto().Decrypt(text);
}

// The IV used goes out through iv, replacing what was there; the caller has to keep it with the
// ciphertext, as DecryptWith needs both.
std::string UserCryptoConfig::EncryptWith(const SecureString& key, const std::string& plain, std::string& iv) const {
  AESEncryptedData encrypted = aesCrypto_->Encrypt(plain, AESCryptoParams{key, std::string()});
  iv = std::move(encrypted.iv);
  const MemRange cipher = encrypted.data.GetRange();
  // Built with an explicit size because ciphertext is binary and may contain zero bytes.
  return std::string(cipher.Data(), cipher.Size());
}

std::string UserCryptoConfig::DecryptWith(const SecureString& key, const std::string& cipher,
                                          const std::string& iv) const {
  return aesCrypto_->Decrypt(MemRange(cipher.data(), cipher.size()), AESCryptoParams{key, iv});
}

std::string UserCryptoConfig::EncryptWithKelsumKey(const std::string& plain, std::string& iv) const {
  return EncryptWith(kelsumKey_, plain, iv);
}

std::string UserCryptoConfig::DecryptWithKelsumKey(const std::string& cipher, const std::string& iv) const {
  return DecryptWith(kelsumKey_, cipher, iv);
}

// Unlike EncryptWithKelsumKey, this puts the IV into the returned string, so the caller stores one
// value. Only DecryptStoredForm splits it again; the two forms are not interchangeable.
std::string UserCryptoConfig::EncryptToStoredForm(const std::string& plain) const {
  return JoinIvAndCiphertext(aesCrypto_->Encrypt(plain, AESCryptoParams{kelsumKey_, std::string()}));
}

std::string UserCryptoConfig::DecryptStoredForm(const std::string& stored) const {
  const AESEncryptedData split = SplitIvAndCiphertext(stored);
  return aesCrypto_->Decrypt(split.data.GetRange(), AESCryptoParams{kelsumKey_, split.iv});
}

// Tests the password against the PEM text passed in, not against the keys held here, and changes
// nothing. Returning normally means that it matched.
void UserCryptoConfig::CheckPassword(const SecureString& password, const std::string& protectedPrivateKeyPem) const {
  try {
    RSACipher::VerifyPassphrase(password, protectedPrivateKeyPem);
  } catch (const CryptoException&) {
    ORVIK_THROW(WrongCredentialsException());
  }
}

// The helper must not be null. Its key is exported before either field is touched, so a failing
// export leaves the previous config pair in place.
void UserCryptoConfig::SetConfigCrypto(std::unique_ptr<RSACryptoHelper> helper) {
  SecureString privateKey = TakeSecret(helper->ExportKeyPair().second);
  configPrivateKey_ = std::move(privateKey);
  configCrypto_ = std::move(helper);
}

void UserCryptoConfig::SetConfigKey(const SecureString& aesKey, const EncryptedBlob& encryptedConfigKey,
                                    KelsumVersion version) {
  // The stored form carries no tag: a wrong key shows only when the bytes do
  // not load as a key. Both fields change together, or neither does.
  SecureString privateKey = aesCrypto_->Decrypt<SecureString>(encryptedConfigKey.data.GetRange(),
                                                              AESCryptoParams{aesKey, encryptedConfigKey.iv});
  // The text is not moved into the helper, because it is still needed for configPrivateKey_ below.
  std::unique_ptr<RSACryptoHelper> helper = std::make_unique<RSACryptoHelper>(PrivateKey(privateKey), version);
  configPrivateKey_ = std::move(privateKey);
  configCrypto_ = std::move(helper);
}

// Needs the config pair, so SetConfigKey or SetConfigCrypto has to come first. The user pair is
// assigned last, and a failure on the way keeps the one held before.
void UserCryptoConfig::SetUserKeyFromTuple(const Tuple& encryptedKeyTuple, KelsumVersion version) {
  if (!configCrypto_) {
    ORVIK_THROW(InvalidStateException("No config key pair."));
  }
  const Tuple decrypted = DecryptFromTuple(*configCrypto_, encryptedKeyTuple);
  // Checked here: the tuple's own index error would carry its bytes, the key.
  if (!decrypted.IsValid() || decrypted.Size() == 0) {
    ORVIK_THROW(CryptoException("The user key tuple holds no key."));
  }
  // Only the first element is used as the key; further elements are ignored.
  const MemRange pem = decrypted.Get(0).GetMemRange();
  userCrypto_ = std::make_unique<RSACryptoHelper>(PrivateKey(SecureString(pem.Data(), pem.Size())), version);
}

}  // namespace Auth
