// A new Azure kelsum on the Blob emulator through the hub for tests: the
// first client initialises it (container, root login in the hub's principal
// service, the configuration in its metadata store, which synchronises with
// the hub); a second client starts on that kelsum, logs in as root, takes the
// crypto configurations and reaches the container with the stored pair
// through the object-store builder.
#include <string>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KelsumInit/FileSystemInitHelper.h"
#include "KelsumInit/FileSystemInitManager.h"
#include "KelsumInit/ObjectStoreBuilder.h"
#include "ObjectStore/AzureStore/AzureStore.h"
#include "AzuritePeer.h"
#include "unit/KelsumInit/HubKelsumFixture.h"
#include "unit/KelsumInit/KelsumStore.h"
#include "unit/KelsumInit/StoreKeys.h"
#include "TestDeadline.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kRootPassword = "Hub-Azure-First-Pass-47";

class AzureHubKelsumTest : public config_test::HubKelsumFixture {
 protected:
  std::string Emulator() const { return AzuritePeer::ConnectionString(azurite_.BlobEndpoint()); }

  AzuritePeer azurite_;
};

TEST_P(AzureHubKelsumTest, ASecondClientReachesTheNewKelsumsContainerWithTheStoredPair) {
  ASSERT_TRUE(azurite_.Ready()) << azurite_.Error();
  log_.Take();
  const std::string container = "hub-azure-" + std::to_string(::getpid());

  // The first client initialises the kelsum.
  const Side first = StartSide(1, "root");
  const ActorRef firstConfig = MakeConfig(first);
  StoreHubKey(firstConfig);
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
  const ActorRef secondConfig = JoinAsRoot(second, kRootPassword);
  ASSERT_NE(secondConfig, nullptr);
  const FileSystemInitInfo info = FileSystemInitHelper::ReadObjectStoreInfo(secondConfig);
  EXPECT_EQ(info.objectStore, "azure");
  EXPECT_EQ(info.bucketName, container);
  EXPECT_EQ(info.endpoint, AzureStore::kDevelopmentStorage);

  const ActorRef kelsumStore =
      config_test::BuildKelsumStore(hubClient_->System(), "SecondClientStore", secondConfig, Emulator());
  const std::string block = "written by the second client";
  CallExternal(0, kelsumStore, &ObjectStore::PutObject, container, std::string("second/block"),
               MemRange(block.data(), block.size()), ObjectStoreRetryStrategy::NoRetry);
  // The container holds the block and nothing of the first client's check.
  EXPECT_THAT(config_test::StoreKeys(kelsumStore, container), ::testing::ElementsAre("second/block"));
  hubClient_->System().StopActor(kelsumStore, test_support::kDeadline);

  const std::string text = TakeLog();
  EXPECT_THAT(text, HasSubstr("Initializing kelsum with Azure blob object store..."));
  for (const char* secret : {kRootPassword, AzuritePeer::kKey, "sig="}) {
    EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
  }
}

INSTANTIATE_TEST_SUITE_P(Hub, AzureHubKelsumTest, ::testing::Values(SessionV6Test::Backend{KelsumVersion::V6, true}),
                         SessionV6Test::BackendName);

}  // namespace
