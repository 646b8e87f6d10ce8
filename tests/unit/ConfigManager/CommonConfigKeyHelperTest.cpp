#include "ConfigManager/CommonConfigKeyHelper.h"

#include <string>

#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <gtest/gtest.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Crypto/AESCipher.h"
#include "LogCapture.h"

namespace Config {
namespace {

SecureString Key(char fill) { return SecureString(32, fill); }

class CommonConfigKeyHelperTest : public ::testing::Test {
 protected:
  CommonConfigKeyHelperTest() : log_(CapturedLog::Instance()), level_(Poco::Message::PRIO_DEBUG) {
    // Lines of earlier tests may still be on their way to the sinks.
    log_.Flush();
    log_.Clear();
  }

  std::vector<std::string> RootLines() {
    std::vector<std::string> lines;
    for (const CapturedLog::Line& line : log_.Flush()) {
      if (line.source.empty()) {
        lines.push_back(line.Text());
      }
    }
    return lines;
  }

  CapturedLog& log_;
  ScopedRootLevel level_;
  CommonConfigKeyHelper helper_;
};

TEST_F(CommonConfigKeyHelperTest, WithoutKeyEveryEncryptionFails) {
  EXPECT_FALSE(helper_.HasCommonConfigKey());
  std::string iv;
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { helper_.CheckCommonConfigKey(); }, [&] { helper_.IsEncryptionEnabled(); },
           [&] { helper_.Encrypt("x", &iv); }, [&] { helper_.EncryptWithIv("x", "iv"); },
           [&] { helper_.Decrypt("x", "iv"); }}) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const InvalidStateException& e) {
      EXPECT_STREQ(GetOriginalExceptionMessage(e), "Common config key is missing!");
    }
  }
}

TEST_F(CommonConfigKeyHelperTest, TheSameKeyMayBeSetAgainButNeverAnother) {
  helper_.SetCommonConfigKey(Key('a'));
  std::string iv;
  const std::string cipher = helper_.Encrypt("payload", &iv);
  helper_.SetCommonConfigKey(Key('a'));
  try {
    helper_.SetCommonConfigKey(Key('b'));
    ADD_FAILURE() << "no exception";
  } catch (const InvalidArgumentException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "Unexpected change of existing common config key");
    EXPECT_EQ(std::string(e.what()).find("bbbb"), std::string::npos);
  }
  EXPECT_EQ(helper_.Decrypt(cipher, iv), "payload");

  const std::vector<std::string> lines = RootLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Setting common config key"), 3);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Common config key already exists"), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Cannot change common config key!"), 1);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("aaaa"), std::string::npos) << line;
    EXPECT_EQ(line.find("bbbb"), std::string::npos) << line;
  }
}

TEST_F(CommonConfigKeyHelperTest, AForgottenKeyIsGoneAndAnotherMayBeTaken) {
  helper_.SetCommonConfigKey(Key('a'));
  helper_.ForgetCommonConfigKey();
  EXPECT_FALSE(helper_.HasCommonConfigKey());
  EXPECT_THROW(helper_.CheckCommonConfigKey(), InvalidStateException);
  helper_.SetCommonConfigKey(Key('b'));
  std::string iv;
  EXPECT_EQ(helper_.Decrypt(helper_.Encrypt("payload", &iv), iv), "payload");
}

TEST_F(CommonConfigKeyHelperTest, EachEncryptionUsesAFreshIv) {
  helper_.SetCommonConfigKey(AESCipher::GenerateKey());
  EXPECT_TRUE(helper_.IsEncryptionEnabled());
  const std::string plain("a value\0with a NUL", 18);
  std::string firstIv;
  std::string secondIv;
  const std::string first = helper_.Encrypt(plain, &firstIv);
  const std::string second = helper_.Encrypt(plain, &secondIv);
  EXPECT_EQ(firstIv.size(), AESCipher::kIvSize);
  EXPECT_NE(firstIv, secondIv);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.size(), plain.size());
  EXPECT_NE(first, plain);
  EXPECT_EQ(helper_.Decrypt(first, firstIv), plain);
  EXPECT_EQ(helper_.Decrypt(second, secondIv), plain);
  EXPECT_EQ(helper_.Decrypt(helper_.EncryptWithIv(plain, firstIv), firstIv), plain);
  EXPECT_EQ(helper_.EncryptWithIv(plain, firstIv), first);
}

TEST_F(CommonConfigKeyHelperTest, AnEmptyKeySwitchesEncryptionOff) {
  helper_.SetCommonConfigKey(SecureString());
  EXPECT_TRUE(helper_.HasCommonConfigKey());
  EXPECT_FALSE(helper_.IsEncryptionEnabled());
  std::string iv = "untouched";
  EXPECT_EQ(helper_.Encrypt("plain", &iv), "plain");
  EXPECT_EQ(iv, "untouched");
  EXPECT_EQ(helper_.EncryptWithIv("plain", "x"), "plain");
  EXPECT_EQ(helper_.Decrypt("plain", ""), "plain");
}

TEST_F(CommonConfigKeyHelperTest, ManagerCallsNeedAResumableActor) {
  for (const auto& call : std::vector<std::function<void()>>{[&] { helper_.LoadCommonConfigKey(nullptr); },
                                                             [&] { helper_.GenerateCommonConfigKey(nullptr); }}) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const InternalErrorException& e) {
      EXPECT_STREQ(GetOriginalExceptionMessage(e), "Async/Await call outside the context of a resumable actor.");
    }
  }
  EXPECT_FALSE(helper_.HasCommonConfigKey());
}

TEST_F(CommonConfigKeyHelperTest, LoadingWithAKeyHeldAsksNobody) {
  helper_.SetCommonConfigKey(Key('k'));
  EXPECT_TRUE(helper_.LoadCommonConfigKey(nullptr));
}

TEST(BootstrapDefinitionsTest, TheTwoTablesDifferOnlyInTheirEncryption) {
  const struct {
    const SettingDefinitionList& table;
    SettingDefinition::Encryption client;
    SettingDefinition::Encryption server;
  } tables[] = {
      {BootstrapDefinitions(), SettingDefinition::Encryption::Client, SettingDefinition::Encryption::Hidden},
      {PlainBootstrapDefinitions(), SettingDefinition::Encryption::None, SettingDefinition::Encryption::None},
  };
  for (const auto& t : tables) {
    ASSERT_EQ(t.table.size(), 2u);
    EXPECT_EQ(t.table[0].GetFullName(), "ConfigBootstrap.commonConfigKey");
    EXPECT_EQ(t.table[0].description, "ConfigManager crypto key, client side encrypted");
    EXPECT_EQ(t.table[0].encryption, t.client);
    EXPECT_EQ(t.table[1].GetFullName(), "ConfigBootstrap.serverCommonConfigKey");
    EXPECT_EQ(t.table[1].description, "ConfigManager crypto key, server side encrypted");
    EXPECT_EQ(t.table[1].encryption, t.server);
    for (const SettingDefinition& definition : t.table) {
      EXPECT_EQ(definition.edit, SettingDefinition::Edit::No);
      EXPECT_EQ(definition.effect, SettingDefinition::Effect::Immediate);
      EXPECT_EQ(definition.category, 2);
      EXPECT_EQ(definition.localityFlags, SettingDefinition::kGlobal);
      EXPECT_EQ(MakeDefaultSetting(definition).GetStringValue(), "");
      EXPECT_EQ(definition.GetType(), TupleElementType::String);
    }
  }
}

}  // namespace
}  // namespace Config
