#include "ConfigManager/LegacyCryptoHelper.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Crypto/AESCrypto.h"
#include "Crypto/RSACryptoHelper.h"
#include "FileSystem/Auth/Interface/CryptoConfigs.h"

namespace Config {
namespace {

// The user's side over the real AES-GCM engine under a kelsum key.
class TestUserCrypto : public UserCryptoConfig {
 public:
  TestUserCrypto() : key_(aes_.GenerateKey()) {}
  std::string EncryptToStoredForm(const std::string& plain) const override {
    return JoinIvAndCiphertext(aes_.Encrypt(plain, AESCryptoParams{key_, ""}));
  }
  std::string DecryptStoredForm(const std::string& stored) const override {
    const AESEncryptedData data = SplitIvAndCiphertext(stored);
    return aes_.Decrypt(data.data.GetRange(), AESCryptoParams{key_, data.iv});
  }

 private:
  AESCrypto aes_;
  SecureString key_;
};

// The server's side over a real RSA key, with or without its private part.
class TestServerCrypto : public ServerCryptoConfig {
 public:
  explicit TestServerCrypto(std::shared_ptr<RSACryptoHelper> rsa, bool hasPrivate)
      : rsa_(std::move(rsa)), hasPrivate_(hasPrivate) {}
  const RSACryptoBase& GetRsaCrypto() const override { return *rsa_; }
  bool HasPrivateKey() const override { return hasPrivate_; }

 private:
  std::shared_ptr<RSACryptoHelper> rsa_;
  bool hasPrivate_;
};

SettingDefinition TextDefinition(const std::string& target, const std::string& name) {
  return SettingDefinition(target, name, TupleElement(std::string()), SettingDefinition::Effect::Immediate,
                           SettingDefinition::Edit::Yes, 0, "", "");
}

class LegacyCryptoHelperTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One key pair for the suite: generating RSA keys is slow.
    privateKey_ = new std::shared_ptr<RSACryptoHelper>(CreateRSACryptoHelperWithNewKey(KelsumVersion(2)));
    publicKey_ = new std::shared_ptr<RSACryptoHelper>(
        CreateRSACryptoHelperFromPublicKey((*privateKey_)->ExportKeyPair().first, KelsumVersion(2)));
  }
  static void TearDownTestSuite() {
    delete privateKey_;
    delete publicKey_;
  }

  static std::shared_ptr<RSACryptoHelper>* privateKey_;
  static std::shared_ptr<RSACryptoHelper>* publicKey_;
  TestUserCrypto user_;
  TestServerCrypto hub_{*privateKey_, true};
  TestServerCrypto clientViewOfHub_{*publicKey_, false};
};

std::shared_ptr<RSACryptoHelper>* LegacyCryptoHelperTest::privateKey_ = nullptr;
std::shared_ptr<RSACryptoHelper>* LegacyCryptoHelperTest::publicKey_ = nullptr;

TEST_F(LegacyCryptoHelperTest, KindsByExactNameUpToVersionTwo) {
  using Kind = LegacyCryptoHelper::Kind;
  struct Case {
    const char* target;
    const char* name;
    Kind kind;
  };
  const Case cases[] = {
      {"KelsumConfig", "accessKeyId", Kind::Client},
      {"KelsumConfig", "secretKey", Kind::Client},
      {"KelsumConfig", "serverAccessKeyId", Kind::Server},
      {"KelsumConfig", "serverSecretKey", Kind::Server},
      {"ConfigBootstrap", "commonConfigKey", Kind::Client},
      {"ConfigBootstrap", "serverCommonConfigKey", Kind::Server},
      {"kelsumConfig", "secretKey", Kind::None},
      {"KelsumConfig", "SecretKey", Kind::None},
      {"KelsumConfig", "commonConfigKey", Kind::None},
      {"ConfigBootstrap", "secretKey", Kind::None},
      {"DataCache", "secretKey", Kind::None},
  };
  for (const uint16_t version : {1, 2}) {
    const LegacyCryptoHelper helper{KelsumVersion(version)};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.target) + "." + c.name);
      EXPECT_EQ(helper.GetEncryptionKind(TextDefinition(c.target, c.name)), c.kind);
      EXPECT_EQ(helper.IsEncrypted(TextDefinition(c.target, c.name)), c.kind != Kind::None);
    }
  }
  const LegacyCryptoHelper newer{KelsumVersion::V3};
  for (const Case& c : cases) {
    EXPECT_EQ(newer.GetEncryptionKind(TextDefinition(c.target, c.name)), Kind::None);
  }
}

TEST_F(LegacyCryptoHelperTest, ClientSecretsRoundTripWithTheUserConfiguration) {
  const LegacyCryptoHelper helper{KelsumVersion(2)};
  const SettingDefinition secret = TextDefinition("KelsumConfig", "secretKey");
  const std::optional<std::string> cipher =
      helper.TryEncrypt(secret, TupleElement(std::string("s3cr3t")), &user_, nullptr);
  ASSERT_TRUE(cipher.has_value());
  EXPECT_EQ(cipher->find("s3cr3t"), std::string::npos);
  EXPECT_EQ(helper.TryDecrypt(secret, TupleElement(*cipher), &user_, nullptr), "s3cr3t");
  // Without the user's configuration the secret reads as empty, never as
  // its cipher text.
  EXPECT_EQ(helper.TryDecrypt(secret, TupleElement(*cipher), nullptr, &hub_), "");
  EXPECT_EQ(helper.TryDecrypt(secret, TupleElement(std::string()), &user_, nullptr), std::nullopt);
  try {
    helper.TryEncrypt(secret, TupleElement(std::string("x")), nullptr, &hub_);
    FAIL() << "no exception";
  } catch (const AssertionFailedException& error) {
    EXPECT_STREQ(GetOriginalExceptionMessage(error), "Missing client crypto");
  }
}

TEST_F(LegacyCryptoHelperTest, ServerSecretsNeedThePrivateKeyToBeRead) {
  const LegacyCryptoHelper helper{KelsumVersion(1)};
  const SettingDefinition secret = TextDefinition("ConfigBootstrap", "serverCommonConfigKey");
  // A client encrypts for the hub with the public key alone.
  const std::optional<std::string> cipher =
      helper.TryEncrypt(secret, TupleElement(std::string("common key")), nullptr, &clientViewOfHub_);
  ASSERT_TRUE(cipher.has_value());
  EXPECT_EQ(helper.TryDecrypt(secret, TupleElement(*cipher), nullptr, &hub_), "common key");
  EXPECT_EQ(helper.TryDecrypt(secret, TupleElement(*cipher), &user_, &clientViewOfHub_), "");
  EXPECT_EQ(helper.TryDecrypt(secret, TupleElement(*cipher), &user_, nullptr), "");
  try {
    helper.TryEncrypt(secret, TupleElement(std::string("x")), &user_, nullptr);
    FAIL() << "no exception";
  } catch (const AssertionFailedException& error) {
    EXPECT_STREQ(GetOriginalExceptionMessage(error), "Missing server crypto");
  }
}

TEST_F(LegacyCryptoHelperTest, NewerKelsumsAndOtherSettingsAreLeftAlone) {
  const LegacyCryptoHelper newer{KelsumVersion::V3};
  const SettingDefinition secret = TextDefinition("KelsumConfig", "secretKey");
  EXPECT_EQ(newer.TryEncrypt(secret, TupleElement(std::string("v")), nullptr, nullptr), std::nullopt);
  EXPECT_EQ(newer.TryDecrypt(secret, TupleElement(std::string("v")), nullptr, nullptr), std::nullopt);
  const LegacyCryptoHelper legacy{KelsumVersion(2)};
  const SettingDefinition plain = TextDefinition("KelsumConfig", "region");
  EXPECT_EQ(legacy.TryEncrypt(plain, TupleElement(std::string("v")), nullptr, nullptr), std::nullopt);
}

}  // namespace
}  // namespace Config
