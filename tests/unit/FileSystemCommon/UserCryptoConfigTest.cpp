#include "FileSystem/Common/UserCryptoConfig.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Exceptions.h"
#include "Common/Tuple/Tuple.h"
#include "Crypto/TupleEncryption.h"
#include "LogCapture.h"
#include "ThrownBy.h"

namespace {

using Auth::UserCryptoConfig;

constexpr KelsumVersion kVersion{7};
const std::string kStandardText = "Hmm, that didn't work. Please check your username / password.";

SecureString Secure(const std::string& text) { return SecureString(text.data(), text.size()); }
std::string Plain(const SecureString& text) { return std::string(text.data(), text.size()); }

// What principal management stores for a user of a kelsum: the user's pair
// with its private key under the password, the kelsum key and the key of
// the config pair encrypted for the user, the config pair's private key
// under that key; for single sign-on, the config pair under the sign-on key
// and the user's private key for the config pair.
struct StoredUser {
  explicit StoredUser(KelsumVersion version = kVersion)
      : user(CreateRSACryptoHelperWithNewKey(version)), config(CreateRSACryptoHelperWithNewKey(version)) {
    userPair = user->ExportKeyPairProtected(password);
    encryptedKelsumKey = user->Encrypt(Plain(kelsumKey));
    encryptedConfigKeyKey = user->Encrypt(Plain(configKeyKey));
    encryptedConfigKey = AESCrypto().Encrypt(Secure(config->ExportKeyPair().second), {configKeyKey, ""});
    ssoConfigKey = AESCrypto().Encrypt(Secure(config->ExportKeyPair().second), {ssoKey, ""});
    ssoKelsumKey = config->Encrypt(Plain(kelsumKey));
    userKeyTuple = EncryptToTuple(*config, BuildTuple({TupleElement(user->ExportKeyPair().second)}));
  }

  std::unique_ptr<UserCryptoConfig> Unlock(const SecureString& with) const {
    return UserCryptoConfig::CreateForPasswordUnlock(with, encryptedKelsumKey, userPair, encryptedConfigKeyKey,
                                                     encryptedConfigKey, kVersion);
  }

  SecureString password = Secure("tr0ub4dor&3");
  SecureString kelsumKey = AESCrypto().GenerateKey();
  SecureString configKeyKey = AESCrypto().GenerateKey();
  SecureString ssoKey = AESCrypto().GenerateKey();
  std::unique_ptr<RSACryptoHelper> user;
  std::unique_ptr<RSACryptoHelper> config;
  Auth::KeyPairText userPair;
  std::string encryptedKelsumKey;
  std::string encryptedConfigKeyKey;
  Auth::EncryptedBlob encryptedConfigKey;
  Auth::EncryptedBlob ssoConfigKey;
  std::string ssoKelsumKey;
  Tuple userKeyTuple;
};

const StoredUser& Stored() {
  static const StoredUser stored;
  return stored;
}

TEST(UserCryptoConfigTest, APasswordUnlockOpensTheKelsumKeyAndBothPairs) {
  const StoredUser& stored = Stored();
  LogCapture log;
  const std::shared_ptr<UserCryptoConfig> config = stored.Unlock(stored.password);
  EXPECT_EQ(config->GetKelsumKey(), stored.kelsumKey);
  EXPECT_EQ(config->ExportUserKeyPair(), stored.user->ExportKeyPair());
  EXPECT_EQ(Plain(config->GetConfigPrivateKey()), stored.config->ExportKeyPair().second);
  EXPECT_EQ(config->DecryptWithUserKey(stored.user->Encrypt("for the user")), "for the user");
  EXPECT_EQ(stored.user->Decrypt(config->EncryptWithUserKey("from the user")), "from the user");

  // The configuration manager holds it as its interface; what it stores
  // there another configuration with the same kelsum key reads.
  const std::shared_ptr<::UserCryptoConfig> held = config;
  const std::string stored1 = held->EncryptToStoredForm("setting value");
  const auto other =
      UserCryptoConfig::CreateFromPrivateKey(stored.kelsumKey, stored.user->ExportKeyPair().second, kVersion);
  EXPECT_EQ(other->DecryptStoredForm(stored1), "setting value");
  EXPECT_EQ(other->ExportUserKeyPair(), stored.user->ExportKeyPair());

  for (const auto& [priority, line] : log.Lines()) {
    for (const std::string& secret : {Plain(stored.password), Plain(stored.kelsumKey), Plain(stored.configKeyKey)}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

TEST(UserCryptoConfigTest, AWrongPasswordUnlocksNothingAndChecksFailWithTheStandardText) {
  const StoredUser& stored = Stored();
  for (const SecureString& wrong : {Secure("tr0ub4dor&4"), SecureString(), Secure("TR0UB4DOR&3")}) {
    const Thrown thrown = ThrownBy<WrongCredentialsException>([&] { stored.Unlock(wrong); });
    EXPECT_EQ(thrown.message, kStandardText);
  }

  const auto config = stored.Unlock(stored.password);
  const std::string protectedKey = config->ExportUserPrivateKeyProtected(Secure("another phrase"));
  EXPECT_NO_THROW(config->CheckPassword(Secure("another phrase"), protectedKey));
  EXPECT_NO_THROW(config->CheckPassword(stored.password, stored.userPair.second));
  struct Case {
    std::string name;
    SecureString password;
    std::string pem;
  };
  const std::vector<Case> cases = {
      {"wrong password", Secure("tr0ub4dor&4"), stored.userPair.second},
      {"no PEM at all", stored.password, "not a key"},
      {"empty password", SecureString(), stored.userPair.second},
      {"other phrase", stored.password, protectedKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Thrown thrown = ThrownBy<WrongCredentialsException>([&] { config->CheckPassword(c.password, c.pem); });
    EXPECT_TRUE(thrown.wrapped);
    EXPECT_EQ(thrown.message, kStandardText);
    EXPECT_EQ(thrown.what.find("PEM_read"), std::string::npos) << thrown.what;
  }
}

TEST(UserCryptoConfigTest, WithoutAConfigKeyKeyThereIsNoConfigPairAndAnEmptyPasswordKeepsTheKeyText) {
  const StoredUser& stored = Stored();
  for (const std::string& configKeyKey : {std::string(), stored.user->Encrypt("")}) {
    const auto config =
        UserCryptoConfig::CreateForPasswordUnlock(stored.password, stored.encryptedKelsumKey, stored.userPair,
                                                  configKeyKey, stored.encryptedConfigKey, kVersion);
    EXPECT_EQ(config->GetKelsumKey(), stored.kelsumKey);
    EXPECT_TRUE(config->GetConfigPrivateKey().empty());
    // Without a config pair there is nothing to open a user tuple with.
    EXPECT_EQ(WrappedMessageOf<InvalidStateException>([&] {
                const_cast<UserCryptoConfig&>(*config).SetUserKeyFromTuple(stored.userKeyTuple, kVersion);
              }),
              "No config key pair.");
  }
  // An unprotected key with an empty password: the kelsum key text is taken
  // as it is.
  const Auth::KeyPairText open = stored.user->ExportKeyPair();
  const auto config = UserCryptoConfig::CreateForPasswordUnlock(SecureString(), "kelsum key text", open, "",
                                                                Auth::EncryptedBlob(), kVersion);
  EXPECT_EQ(config->GetKelsumKey(), "kelsum key text");
  EXPECT_EQ(config->ExportUserKeyPair(), open);
}

TEST(UserCryptoConfigTest, ASingleSignOnUnlockOpensTheConfigPairFirst) {
  const StoredUser& stored = Stored();
  const auto config = UserCryptoConfig::CreateForSsoUnlock(stored.ssoKey, stored.ssoConfigKey, stored.ssoKelsumKey,
                                                           stored.userKeyTuple, kVersion);
  EXPECT_EQ(config->GetKelsumKey(), stored.kelsumKey);
  EXPECT_EQ(Plain(config->GetConfigPrivateKey()), stored.config->ExportKeyPair().second);
  EXPECT_EQ(config->ExportUserKeyPair(), stored.user->ExportKeyPair());

  // No user tuple: no user pair, and the user-key operations say so.
  const auto without = UserCryptoConfig::CreateForSsoUnlock(stored.ssoKey, stored.ssoConfigKey, stored.ssoKelsumKey,
                                                            Tuple(), kVersion);
  EXPECT_EQ(without->GetKelsumKey(), stored.kelsumKey);
  EXPECT_EQ(WrappedMessageOf<InvalidStateException>([&] { without->ExportUserKeyPair(); }), "No user key pair.");
  EXPECT_EQ(WrappedMessageOf<InvalidStateException>([&] { without->EncryptWithUserKey("x"); }), "No user key pair.");
  // The password check reads no field.
  EXPECT_NO_THROW(without->CheckPassword(stored.password, stored.userPair.second));

  // Another sign-on key opens nothing.
  EXPECT_THROW(UserCryptoConfig::CreateForSsoUnlock(AESCrypto().GenerateKey(), stored.ssoConfigKey,
                                                    stored.ssoKelsumKey, stored.userKeyTuple, kVersion),
               CryptoException);
}

TEST(UserCryptoConfigTest, SettersReplaceOnlyWhatTheyCouldMake) {
  const StoredUser& stored = Stored();
  std::unique_ptr<UserCryptoConfig> config = UserCryptoConfig::CreateForSsoUnlock(
      stored.ssoKey, stored.ssoConfigKey, stored.ssoKelsumKey, stored.userKeyTuple, kVersion);

  // A tuple the config pair cannot open, or one without a key, leaves the
  // user pair; the failure carries nothing of what was decrypted.
  Tuple damaged(stored.userKeyTuple);
  damaged.GetBuffer().Data()[damaged.DataSize() / 2] ^= 0x01;
  EXPECT_THROW(config->SetUserKeyFromTuple(damaged, kVersion), CryptoException);
  Tuple raw;
  const std::string secret = "SECRET private key bytes";
  raw.GetBuffer() = MutableBuffer(MemRange(secret.data(), secret.size()));
  raw.ViewWholeBuffer();
  for (const Tuple& plain : {Tuple(), raw}) {
    const Thrown thrown = ThrownBy<CryptoException>(
        [&] { config->SetUserKeyFromTuple(EncryptToTuple(*stored.config, plain), kVersion); });
    EXPECT_EQ(thrown.message, "The user key tuple holds no key.");
    EXPECT_EQ(thrown.what.find("534543524554"), std::string::npos) << thrown.what;
  }
  EXPECT_EQ(config->ExportUserKeyPair(), stored.user->ExportKeyPair());

  // Another pair takes the config pair's place with its private key.
  std::unique_ptr<RSACryptoHelper> replacement = CreateRSACryptoHelperWithNewKey(kVersion);
  const std::string replacementKey = replacement->ExportKeyPair().second;
  config->SetConfigCrypto(std::move(replacement));
  EXPECT_EQ(Plain(config->GetConfigPrivateKey()), replacementKey);
  // A wrong sign-on key changes nothing.
  EXPECT_THROW(config->SetConfigKey(AESCrypto().GenerateKey(), stored.ssoConfigKey, kVersion), CryptoException);
  EXPECT_EQ(Plain(config->GetConfigPrivateKey()), replacementKey);
  config->SetConfigKey(stored.ssoKey, stored.ssoConfigKey, kVersion);
  EXPECT_EQ(Plain(config->GetConfigPrivateKey()), stored.config->ExportKeyPair().second);
  config->SetUserKeyFromTuple(stored.userKeyTuple, kVersion);
  EXPECT_EQ(config->ExportUserKeyPair(), stored.user->ExportKeyPair());
}

TEST(UserCryptoConfigTest, KelsumKeyEncryptionDrawsAFreshIvEachTime) {
  const StoredUser& stored = Stored();
  const auto config =
      UserCryptoConfig::CreateFromPrivateKey(stored.kelsumKey, stored.user->ExportKeyPair().second, kVersion);
  std::string firstIv;
  std::string secondIv;
  const std::string first = config->EncryptWithKelsumKey("same text", firstIv);
  const std::string second = config->EncryptWithKelsumKey("same text", secondIv);
  EXPECT_NE(firstIv, secondIv);
  EXPECT_NE(first, second);
  EXPECT_EQ(config->DecryptWithKelsumKey(first, firstIv), "same text");
  EXPECT_EQ(config->DecryptWithKelsumKey(second, secondIv), "same text");
  // The stored form carries no tag: another IV or key reads other bytes.
  EXPECT_NE(config->DecryptWithKelsumKey(first, secondIv), "same text");
  std::string storedForm = config->EncryptToStoredForm("stored text");
  EXPECT_EQ(storedForm.size(), 12 + std::string("stored text").size());
  EXPECT_EQ(config->DecryptStoredForm(storedForm), "stored text");
  storedForm.back() = static_cast<char>(storedForm.back() ^ 0x01);
  EXPECT_EQ(config->DecryptStoredForm(storedForm), "stored texu");
  // Another kelsum key reads nothing.
  const auto other = UserCryptoConfig::CreateFromPrivateKey(AESCrypto().GenerateKey(),
                                                            stored.user->ExportKeyPair().second, kVersion);
  EXPECT_NE(other->DecryptStoredForm(config->EncryptToStoredForm("stored text")), "stored text");
}

TEST(UserCryptoConfigTest, ANewKeyIgnoresThePassword) {
  const SecureString kelsumKey = AESCrypto().GenerateKey();
  const auto first = UserCryptoConfig::CreateWithNewKey(Secure("one"), kelsumKey, kVersion);
  const auto second = UserCryptoConfig::CreateWithNewKey(Secure("two"), kelsumKey, kVersion);
  EXPECT_EQ(first->GetKelsumKey(), second->GetKelsumKey());
  EXPECT_NE(first->ExportUserKeyPair(), second->ExportUserKeyPair());
  EXPECT_TRUE(first->GetConfigPrivateKey().empty());
  EXPECT_EQ(second->DecryptStoredForm(first->EncryptToStoredForm("shared")), "shared");
}

}  // namespace
