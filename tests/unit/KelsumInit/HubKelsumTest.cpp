// A new kelsum on the S3 server through the hub for tests: the first client
// initialises it (bucket, root login in the hub's principal service, the
// configuration in its metadata store, which synchronises with the hub); a
// second client starts on that kelsum, logs in as root, takes the crypto
// configurations and reaches the kelsum's storage with the stored key pair
// through the object-store builder.
#include <string>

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
#include "LogCapture.h"
#include "TempDir.h"
#include "unit/KelsumInit/S3PeerSupport.h"
#include "unit/UserSessionV6/UserSessionV6TestSupport.h"

namespace {

using config_test::S3Peer;
using SessionV6Test::Side;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kRootPassword = "Hub-Kelsum-First-Pass-23";

class HubKelsumTest : public SessionV6Test::SessionV6Fixture {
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

  std::shared_ptr<UserCryptoConfig> LogInRoot(const Side& side) {
    LoggingIn("root");
    Auth::UserCredentials credentials;
    credentials.name = "root";
    credentials.password = kRootPassword;
    return CallExternal(0, side.session, &Auth::UserSession::Login, credentials);
  }

  TempDir local_;
  CapturedLog& log_ = CapturedLog::Instance();
};

TEST_P(HubKelsumTest, ASecondClientReachesTheNewKelsumsStorageWithTheStoredPair) {
  ASSERT_TRUE(S3Peer().Ready());
  log_.Take();
  const std::string publicKey = config_test::SharedRsaKey()->ExportKeyPair().first;
  const std::string bucket = "hub-kelsum-" + std::to_string(::getpid());

  // The first client initialises the kelsum.
  const Side first = StartSide(1, "root");
  const ActorRef firstConfig = MakeConfig(first);
  // The hub's public key, as the hub hands it to every client.
  FileSystemInitHelper::ApplyInitParams(firstConfig, {{"serverRSAPublic", publicKey}}, Version(), {});
  FileSystemInitManager manager(&hubClient_->System(), firstConfig, KelsumId(), Version());
  ASSERT_NE(manager.Init(first.session, {{"objectStore", "s3"},
                                         {"protocol", "http"},
                                         {"provider", "aws"},
                                         {"region", "us-east-1"},
                                         {"endpoint", S3Peer().Endpoint()},
                                         {"accessKeyId", S3rverPeer::kAccessKeyId},
                                         {"secretKey", S3rverPeer::kSecretKey},
                                         {"bucketName", bucket},
                                         {"encryptionMode", "encrypted"},
                                         {"kelsumVersion", std::to_string(Version().Value())},
                                         {"password", kRootPassword}}),
            nullptr);
  Sync(*first.client);

  // The second client knows nothing but the kelsum and the root password.
  const Side second = StartSide(2, "root");
  Sync(*second.client);
  const ActorRef secondConfig = MakeConfig(second);
  const std::shared_ptr<UserCryptoConfig> crypto = LogInRoot(second);
  ASSERT_NE(crypto, nullptr);
  CallExternal(0, secondConfig, &ClientConfigManagerBase::Initialize, ActorRef(), crypto,
               MakeServerCryptoConfig(FileSystemInitHelper::GetServerRsaPublicKey(secondConfig), Version()));
  EXPECT_EQ(FileSystemInitHelper::GetObjectStoreKind(secondConfig), "s3");
  EXPECT_EQ(FileSystemInitHelper::ReadObjectStoreInfo(secondConfig).bucketName, bucket);

  ObjectStoreBuilderParams params;
  params.actorSystem = &hubClient_->System();
  params.actorName = "SecondClientStore";
  params.configManager = secondConfig;
  const ActorRef kelsumStore =
      ObjectStoreBuilder(std::move(params))
          .BuildWithClientCredentials(ObjectStoreConcurrency{2, 2}, ObjectStoreAccess::Full, std::nullopt);
  const std::string block = "written by the second client";
  CallExternal(0, kelsumStore, &ObjectStore::PutObject, bucket, std::string("second/block"),
               MemRange(block.data(), block.size()), ObjectStoreRetryStrategy::NoRetry);
  EXPECT_EQ(CallExternal(0, kelsumStore, &ObjectStore::HeadObject, bucket, std::string("second/block")).size,
            block.size());
  hubClient_->System().StopActor(kelsumStore, std::chrono::seconds(30));

  std::string text;
  for (const CapturedLog::Line& line : log_.Take()) {
    text += line.line + "\n";
  }
  for (const char* secret : {kRootPassword, S3rverPeer::kSecretKey}) {
    EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
  }
}

INSTANTIATE_TEST_SUITE_P(Hub, HubKelsumTest, ::testing::Values(SessionV6Test::Backend{KelsumVersion::V6, true}),
                         SessionV6Test::BackendName);

}  // namespace
