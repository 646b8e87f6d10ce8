// Crypto configurations of the configuration tests over real AES-GCM and
// RSA keys.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "FileSystem/Auth/Interface/CryptoConfigs.h"
#include "Crypto/AESCrypto.h"
#include "Crypto/RSACryptoHelper.h"
#include "Crypto/TupleEncryption.h"

namespace config_test {

/// The user's key over real AES-GCM, with the two stored forms a client uses:
/// one text (IV then cipher text) and a pair (cipher text, IV).
class TestUserCrypto : public UserCryptoConfig {
 public:
  TestUserCrypto() : key_(NewKey()) {}
  static SecureString NewKey() { return AESCrypto().GenerateKey(); }
  /// With a key of the caller's, so that another process reads what this
  /// one stored.
  explicit TestUserCrypto(SecureString key) : key_(std::move(key)) {}
  std::string EncryptToStoredForm(const std::string& plain) const override {
    return JoinIvAndCiphertext(aes_.Encrypt(plain, AESCryptoParams{key_, ""}));
  }
  std::string DecryptStoredForm(const std::string& stored) const override {
    const AESEncryptedData data = SplitIvAndCiphertext(stored);
    return aes_.Decrypt(data.data.GetRange(), AESCryptoParams{key_, data.iv});
  }
  std::pair<std::string, std::string> EncryptToPair(const std::string& plain) const {
    const AESEncryptedData data = aes_.Encrypt(plain, AESCryptoParams{key_, ""});
    return {std::string(data.data.Data(), data.data.Size()), data.iv};
  }
  std::string DecryptPair(const std::string& cipher, const std::string& iv) const {
    return aes_.Decrypt(MemRange(cipher.data(), cipher.size()), AESCryptoParams{key_, iv});
  }

 private:
  AESCrypto aes_;
  SecureString key_;
};

class TestServerCrypto : public ServerCryptoConfig {
 public:
  TestServerCrypto(std::shared_ptr<RSACryptoHelper> rsa, bool hasPrivate)
      : rsa_(std::move(rsa)), hasPrivate_(hasPrivate) {}
  const RSACryptoBase& GetRsaCrypto() const override { return *rsa_; }
  bool HasPrivateKey() const override { return hasPrivate_; }

 private:
  std::shared_ptr<RSACryptoHelper> rsa_;
  bool hasPrivate_;
};

/// One RSA key pair for the whole test program: generating one is slow.
inline std::shared_ptr<RSACryptoHelper> SharedRsaKey() {
  static std::shared_ptr<RSACryptoHelper> key = CreateRSACryptoHelperWithNewKey(KelsumVersion(3));
  return key;
}

}  // namespace config_test
