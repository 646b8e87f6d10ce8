// The kelsum's secret settings as a client's configuration manager stores
// them: none of their texts is found in the metadata store's bytes or in the
// manager's log, and the manager reads the ones a client may read back.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "unit/KelsumInit/KelsumConfigFixture.h"
#include "TestDeadline.h"

namespace config_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using KelsumSecretsTest = KelsumConfigFixture;

TEST_F(KelsumSecretsTest, SecretsAreStoredSealedInEveryFormat) {
  Poco::Logger::get("ConfigManager").setLevel(Poco::Message::PRIO_TRACE);
  for (const uint16_t version : {3, 6, 7, 10}) {
    SCOPED_TRACE(version);
    MakeClient(KelsumVersion(version));
    const std::string tag = "-v" + std::to_string(version);
    const std::vector<std::pair<std::string, std::string>> secrets = {
        {"KelsumConfig.accessKeyId", "AKIAACCESS" + tag},
        {"KelsumConfig.secretKey", "SecretKeyText" + tag},
        {"KelsumConfig.serverAccessKeyId", "AKIASERVER" + tag},
        {"KelsumConfig.serverSecretKey", "ServerSecretText" + tag},
        {"KelsumInit.MasterKey", "MasterKeyMaterial" + tag},
        {"KelsumInit.RSAPrivate", "RsaPrivateMaterial" + tag},
        {"RemoteRekey.pendingAccessKeyId", "AKIAPENDING" + tag},
        {"RemoteRekey.pendingSecretKey", "PendingSecretText" + tag},
    };
    // The kelsum's own targets and the others are set apart, as the oldest
    // formats keep the former elsewhere.
    SettingList kelsum;
    SettingList rekey;
    for (const auto& [name, text] : secrets) {
      (name.starts_with("RemoteRekey.") ? rekey : kelsum).emplace_back(name, text);
    }
    kelsum.emplace_back("KelsumConfig.bucketName", "plain-bucket" + tag);
    log_.Flush();
    SetGlobal(kelsum);
    SetGlobal(rekey);

    const std::string bytes = StoreBytes();
    // The check of the search itself: plain settings are found.
    EXPECT_THAT(bytes, HasSubstr("plain-bucket" + tag));
    const std::string logText = AllLogText();
    for (const auto& [name, text] : secrets) {
      EXPECT_THAT(bytes, Not(HasSubstr(text))) << name;
      EXPECT_THAT(logText, Not(HasSubstr(text))) << name;
    }
    // What the client's object store and re-keying read comes back.
    EXPECT_EQ(ValueOf("KelsumConfig", "accessKeyId", Scope::GlobalOnly), "AKIAACCESS" + tag);
    EXPECT_EQ(ValueOf("KelsumConfig", "secretKey", Scope::GlobalOnly), "SecretKeyText" + tag);
    EXPECT_EQ(ValueOf("RemoteRekey", "pendingSecretKey", Scope::GlobalOnly), "PendingSecretText" + tag);
    // The hub's key material is not shown to a client.
    EXPECT_EQ(ValueOf("KelsumInit", "MasterKey", Scope::GlobalOnly), "<encrypted>");

    system_.StopActor(manager_, test_support::kDeadline);
    manager_ = nullptr;
    system_.StopActor(clientStore_, test_support::kDeadline);
    store_ = std::make_shared<MemStoreState>();
  }
  Poco::Logger::get("ConfigManager").setLevel(Poco::Message::PRIO_DEBUG);
}

}  // namespace
}  // namespace config_test
