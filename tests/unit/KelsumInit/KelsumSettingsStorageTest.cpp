// The kelsum's secret settings as a client's configuration manager stores
// them: none of their texts is found in the metadata store's bytes or in the
// manager's log, and the manager reads the ones a client may read back.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ConfigManager/Client/ClientConfigManager.h"
#include "KelsumInit/KelsumSettings.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "MetaStore/Interface/StaleMetadata.h"
#include "ConfigManagerTestSupport.h"
#include "TempDir.h"

namespace config_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr NodeId kNode = 5;

/// The metadata store as a client's manager uses it: the in-memory store
/// with the cache pins and the stale-metadata registry doing nothing.
class ClientStoreActor : public CallableActor<MemMetaStoreActor, StaleMetadata, MetaStoreCacheControl> {
 public:
  using CallableActor::CallableActor;
  uint32_t RegisterStaleMetaObserver(const ActorRef& /*observer*/) override { return 1; }
  void DeregisterStaleMetaObserver(uint32_t /*id*/) override {}
  void PinRanges(const std::vector<TupleRange>& /*ranges*/, MetaStorePinType /*type*/) override {}
  void FetchRange(const TupleRange& /*range*/) override {}
  void RegisterRequestBuilder(RequestBuilder /*builder*/) override { ORVIK_THROW(NotImplementedException()); }
  void RegisterCachePrefetcher(std::unique_ptr<CachePrefetcher> /*prefetcher*/) override {
    ORVIK_THROW(NotImplementedException());
  }
  void SetOfflineMode(bool /*offline*/) override { ORVIK_THROW(NotImplementedException()); }
  void SetEvictionEnabled(bool /*enabled*/) override { ORVIK_THROW(NotImplementedException()); }
  void DropCache() override { ORVIK_THROW(NotImplementedException()); }
  void UnpinRanges(const std::vector<TupleRange>& /*ranges*/) override { ORVIK_THROW(NotImplementedException()); }
  uint64_t GetCacheSize() const override { ORVIK_THROW(NotImplementedException()); }
};

class KelsumSecretsTest : public ManagerFixture {
 protected:
  ~KelsumSecretsTest() override {
    if (manager_ != nullptr) {
      system_.StopActor(manager_, std::chrono::seconds(30));
    }
  }

  void MakeClient(KelsumVersion version) {
    clientStore_ = system_.CreateActorOf(system_.GetDispatcher(), "ClientMetaStore",
                                         [state = store_] { return new ClientStoreActor(state); });
    Config::SettingDefinitionList definitions;
    for (const Config::SettingDefinitionList* group :
         {&Config::GetKelsumInitSettings(), &Config::GetKelsumConfigSettings(), &Config::GetRemoteRekeySettings(),
          version < KelsumVersion::V7 ? &Config::V6::GetObjectStoreCredentialSettingsV6()
                                      : &Config::GetObjectStoreCredentialSettings()}) {
      definitions.insert(definitions.end(), group->begin(), group->end());
    }
    Config::ConfigManagerParams params;
    params.nodeId = kNode;
    params.kelsumUuid = TestKelsumUuid();
    params.kelsumVersion = version;
    params.metaStore = clientStore_;
    params.synchronizer = synchronizer_;
    params.settingsBuilder = std::make_unique<Config::ConfigSettingsBuilder>(definitions);
    params.localSettingsPath = dir_.Path().string();
    auto shared = std::make_shared<Config::ConfigManagerParams>(std::move(params));
    manager_ = system_.CreateActorOf(system_.GetDispatcher(), "ClientConfigManager",
                                     [shared] { return new Config::ClientConfigManager(std::move(*shared)); });
    CallExternal(0, manager_, &ClientConfigManagerBase::Initialize, ActorRef(), userCrypto_,
                 std::shared_ptr<ServerCryptoConfig>(serverCrypto_));
  }

  /// Every key and value byte the metadata store holds, one text.
  std::string StoreBytes() {
    std::string bytes;
    for (const auto& [key, value] : store_->Snapshot()) {
      bytes.append(key.Data(), key.DataSize());
      bytes.append(value.Data(), value.DataSize());
    }
    return bytes;
  }

  std::string AllLogText() {
    std::string text;
    for (const CapturedLog::Line& line : log_.Flush()) {
      text += line.line + "\n";
    }
    return text;
  }

  TempDir dir_;
  std::shared_ptr<TestUserCrypto> userCrypto_ = std::make_shared<TestUserCrypto>();
  std::shared_ptr<TestServerCrypto> serverCrypto_ = std::make_shared<TestServerCrypto>(SharedRsaKey(), false);
  ActorRef clientStore_;
};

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

    system_.StopActor(manager_, std::chrono::seconds(30));
    manager_ = nullptr;
    system_.StopActor(clientStore_, std::chrono::seconds(30));
    store_ = std::make_shared<MemStoreState>();
  }
  Poco::Logger::get("ConfigManager").setLevel(Poco::Message::PRIO_DEBUG);
}

}  // namespace
}  // namespace config_test
