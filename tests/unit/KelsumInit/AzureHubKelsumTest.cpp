// A new Azure kelsum on the Blob emulator through the hub for tests: the
// first client initialises it (container, root login in the hub's principal
// service, the configuration in its metadata store, which synchronises with
// the hub); a second client starts on that kelsum, logs in as root, takes the
// crypto configurations and reaches the container with the stored pair
// through the object-store builder.
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/uuid/string_generator.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ConfigManager/Client/ClientConfigManager.h"
#include "ConfigManager/Client/ClientConfigManagerBase.h"
#include "ConfigTestCrypto.h"
#include "KelsumInit/FileSystemInitHelper.h"
#include "KelsumInit/FileSystemInitManager.h"
#include "KelsumInit/KelsumSettings.h"
#include "KelsumInit/ObjectStoreBuilder.h"
#include "KelsumInit/ServerCrypto.h"
#include "ObjectStore/AzureStore/AzureStore.h"
#include "AzuritePeer.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "unit/UserSessionV6/UserSessionV6TestSupport.h"

namespace {

using SessionV6Test::Side;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kRootPassword = "Hub-Azure-First-Pass-47";

class AzureHubKelsumTest : public SessionV6Test::SessionV6Fixture {
 protected:
  /// The client configuration manager of a side, over its metadata store,
  /// waiting for a login to hand it the crypto configurations.
  ActorRef MakeConfig(const Side& side) {
    Config::SettingDefinitionList definitions;
    for (const Config::SettingDefinitionList* group :
         {&Config::GetKelsumInitSettings(), &Config::GetKelsumConfigSettings(), &Config::GetRemoteRekeySettings(),
          &Config::V6::GetObjectStoreCredentialSettingsV6()}) {
      definitions.insert(definitions.end(), group->begin(), group->end());
    }
    Config::ConfigManagerParams params;
    params.nodeId = side.client->node;
    params.kelsumUuid = KelsumId();
    params.kelsumVersion = Version();
    params.metaStore = side.client->actor;
    params.settingsBuilder = std::make_unique<Config::ConfigSettingsBuilder>(definitions);
    params.localSettingsPath = (local_.Path() / std::to_string(side.client->node)).string();
    auto shared = std::make_shared<Config::ConfigManagerParams>(std::move(params));
    return Make("ClientConfigManager" + std::to_string(side.client->node),
                [shared] { return new Config::ClientConfigManager(std::move(*shared)); });
  }

  static boost::uuids::uuid KelsumId() { return boost::uuids::string_generator()(CacheClientTest::kKelsum); }

  std::string Emulator() const { return AzuritePeer::ConnectionString(azurite_.BlobEndpoint()); }

  AzuritePeer azurite_;
  TempDir local_;
  CapturedLog& log_ = CapturedLog::Instance();
};

TEST_P(AzureHubKelsumTest, ASecondClientReachesTheNewKelsumsContainerWithTheStoredPair) {
  ASSERT_TRUE(azurite_.Ready()) << azurite_.Error();
  log_.Take();
  const std::string container = "hub-azure-" + std::to_string(::getpid());

  // The first client initialises the kelsum.
  const Side first = StartSide(1, "root");
  const ActorRef firstConfig = MakeConfig(first);
  // The hub's public key, as the hub hands it to every client.
  FileSystemInitHelper::ApplyInitParams(
      firstConfig, {{"serverRSAPublic", config_test::SharedRsaKey()->ExportKeyPair().first}}, Version(), {});
  FileSystemInitManager manager(&hubClient_->System(), firstConfig, KelsumId(), Version(), Emulator());
  ASSERT_NE(manager.Init(first.session, {{"objectStore", "azure"},
                                         {"protocol", "https"},
                                         {"endpoint", AzureStore::kDevelopmentStorage},
                                         {"accessKeyId", AzuritePeer::kAccount},
                                         {"secretKey", AzuritePeer::kKey},
                                         {"bucketName", container},
                                         {"encryptionMode", "encrypted"},
                                         {"kelsumVersion", std::to_string(Version().Value())},
                                         {"password", kRootPassword}}),
            nullptr);
  Sync(*first.client);

  // The second client knows nothing but the kelsum and the root password.
  const Side second = StartSide(2, "root");
  Sync(*second.client);
  const ActorRef secondConfig = MakeConfig(second);
  LoggingIn("root");
  Auth::UserCredentials credentials;
  credentials.name = "root";
  credentials.password = kRootPassword;
  const std::shared_ptr<UserCryptoConfig> crypto =
      CallExternal(0, second.session, &Auth::UserSession::Login, credentials);
  ASSERT_NE(crypto, nullptr);
  CallExternal(0, secondConfig, &ClientConfigManagerBase::Initialize, ActorRef(), crypto,
               MakeServerCryptoConfig(FileSystemInitHelper::GetServerRsaPublicKey(secondConfig), Version()));
  const FileSystemInitInfo info = FileSystemInitHelper::ReadObjectStoreInfo(secondConfig);
  EXPECT_EQ(info.objectStore, "azure");
  EXPECT_EQ(info.bucketName, container);
  EXPECT_EQ(info.endpoint, AzureStore::kDevelopmentStorage);

  ObjectStoreBuilderParams params;
  params.actorSystem = &hubClient_->System();
  params.actorName = "SecondClientStore";
  params.configManager = secondConfig;
  params.azureDevelopmentStorage = Emulator();
  const ActorRef kelsumStore =
      ObjectStoreBuilder(std::move(params))
          .BuildWithClientCredentials(ObjectStoreConcurrency{2, 2}, ObjectStoreAccess::Full, std::nullopt);
  const std::string block = "written by the second client";
  CallExternal(0, kelsumStore, &ObjectStore::PutObject, container, std::string("second/block"),
               MemRange(block.data(), block.size()), ObjectStoreRetryStrategy::NoRetry);
  // The container holds the block and nothing of the first client's check.
  std::vector<std::string> keys;
  for (const ObjectInfo& object : CallExternal(0, kelsumStore, &ObjectStore::ListObjects, container, std::string(),
                                               static_cast<ListObjectsContext*>(nullptr))) {
    keys.push_back(object.key);
  }
  EXPECT_THAT(keys, ::testing::ElementsAre("second/block"));
  hubClient_->System().StopActor(kelsumStore, std::chrono::seconds(30));

  std::string text;
  for (const CapturedLog::Line& line : log_.Take()) {
    text += line.line + "\n";
  }
  EXPECT_THAT(text, HasSubstr("Initializing kelsum with Azure blob object store..."));
  for (const char* secret : {kRootPassword, AzuritePeer::kKey, "sig="}) {
    EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
  }
}

INSTANTIATE_TEST_SUITE_P(Hub, AzureHubKelsumTest, ::testing::Values(SessionV6Test::Backend{KelsumVersion::V6, true}),
                         SessionV6Test::BackendName);

}  // namespace
