// A new kelsum on the S3 server through the hub for tests: the first client
// initialises it (bucket, root login in the hub's principal service, the
// configuration in its metadata store, which synchronises with the hub); a
// second client starts on that kelsum, logs in as root, takes the crypto
// configurations and reaches the kelsum's storage with the stored key pair
// through the object-store builder.
#include <string>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KelsumInit/FileSystemInitHelper.h"
#include "KelsumInit/FileSystemInitManager.h"
#include "KelsumInit/ObjectStoreBuilder.h"
#include "unit/KelsumInit/HubKelsumFixture.h"
#include "unit/KelsumInit/KelsumStore.h"
#include "unit/KelsumInit/S3PeerSupport.h"
#include "TestDeadline.h"

namespace {

using config_test::S3Peer;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kRootPassword = "Hub-Kelsum-First-Pass-23";

class HubKelsumTest : public config_test::HubKelsumFixture {};

TEST_P(HubKelsumTest, ASecondClientReachesTheNewKelsumsStorageWithTheStoredPair) {
  ASSERT_TRUE(S3Peer().Ready());
  log_.Take();
  const std::string bucket = "hub-kelsum-" + std::to_string(::getpid());

  // The first client initialises the kelsum.
  const Side first = StartSide(1, "root");
  const ActorRef firstConfig = MakeConfig(first);
  StoreHubKey(firstConfig);
  FileSystemInitManager manager(&hubClient_->System(), firstConfig, KelsumId(), Version());
  ASSERT_NE(manager.Init(first.session,
                         config_test::S3PeerParamsWithPair(bucket, S3rverPeer::kSecretKey,
                                                           {{"encryptionMode", "encrypted"},
                                                            {"kelsumVersion", std::to_string(Version().Value())},
                                                            {"password", kRootPassword}})),
            nullptr);
  Sync(*first.client);

  // The second client knows nothing but the kelsum and the root password.
  const Side second = StartSide(2, "root");
  const ActorRef secondConfig = JoinAsRoot(second, kRootPassword);
  ASSERT_NE(secondConfig, nullptr);
  EXPECT_EQ(FileSystemInitHelper::GetObjectStoreKind(secondConfig), "s3");
  EXPECT_EQ(FileSystemInitHelper::ReadObjectStoreInfo(secondConfig).bucketName, bucket);

  const ActorRef kelsumStore =
      config_test::BuildKelsumStore(hubClient_->System(), "SecondClientStore", secondConfig);
  const std::string block = "written by the second client";
  CallExternal(0, kelsumStore, &ObjectStore::PutObject, bucket, std::string("second/block"),
               MemRange(block.data(), block.size()), ObjectStoreRetryStrategy::NoRetry);
  EXPECT_EQ(CallExternal(0, kelsumStore, &ObjectStore::HeadObject, bucket, std::string("second/block")).size,
            block.size());
  hubClient_->System().StopActor(kelsumStore, test_support::kDeadline);

  const std::string text = TakeLog();
  for (const char* secret : {kRootPassword, S3rverPeer::kSecretKey}) {
    EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
  }
}

INSTANTIATE_TEST_SUITE_P(Hub, HubKelsumTest, ::testing::Values(SessionV6Test::Backend{KelsumVersion::V6, true}),
                         SessionV6Test::BackendName);

}  // namespace
