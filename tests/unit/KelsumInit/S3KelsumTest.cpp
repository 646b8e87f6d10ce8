// A new kelsum on the SigV4-checking S3 server through the initialisation
// manager: the bucket made before the root login, the configuration written
// with the key pair, and the kelsum's store built from that configuration
// reaching the bucket; a refused pair leaves neither bucket, login nor
// setting behind.
#include <string>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KelsumInit/FileSystemInitManager.h"
#include "KelsumInit/ObjectStoreBuilder.h"
#include "ObjectStore/Common/ObjectStoreProviderConfig.h"
#include "ThrownBy.h"
#include "unit/KelsumInit/InitFlowFixture.h"
#include "unit/KelsumInit/KelsumStore.h"
#include "unit/KelsumInit/S3PeerSupport.h"

namespace config_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kRootPassword = "S3-Kelsum-First-Pass-19";
constexpr const char* kWrongSecret = "not-the-secret-of-the-server/0123456789";

class S3KelsumTest : public InitFlowFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(S3Peer().Ready());
    Poco::Logger::get("").setLevel(Poco::Message::PRIO_TRACE);
  }
  void TearDown() override { Poco::Logger::get("").setLevel(Poco::Message::PRIO_INFORMATION); }

  FileSystemInitParams Params(const std::string& bucket, const std::string& secret) const {
    return S3PeerParamsWithPair(bucket, secret,
                                {{"objectPrefix", "blocks"},
                                 {"encryptionMode", "encrypted"},
                                 {"kelsumVersion", "6"},
                                 {"password", kRootPassword}});
  }
};

TEST_F(S3KelsumTest, ANewKelsumOnS3IsReachedWithItsStoredKeyPair) {
  MakeNewKelsum(KelsumVersion::V6);
  log_.Take();
  const std::string bucket = NewBucket("kelsum");
  FileSystemInitManager manager(&system_, manager_, TestKelsumUuid(), KelsumVersion(0));
  ASSERT_NE(manager.Init(session_, Params(bucket, S3rverPeer::kSecretKey)), nullptr);

  const FileSystemInitInfo info = manager.GetInfo();
  EXPECT_TRUE(info.hasObjectStore);
  EXPECT_EQ(info.objectStore, "s3");
  EXPECT_EQ(info.bucketName, bucket);
  EXPECT_EQ(info.objectPrefix, "blocks");
  EXPECT_EQ(info.endpoint, S3Peer().Endpoint());
  EXPECT_EQ(info.kelsumVersion, KelsumVersion::V6);
  EXPECT_EQ(ValueOf("KelsumConfig", "secretKey", Scope::GlobalOnly), S3rverPeer::kSecretKey);

  // The kelsum's own store, from the stored configuration and pair.
  const ActorRef store = BuildKelsumStore(system_, "KelsumStore", manager_);
  const std::string block = "a block of the new kelsum";
  CallExternal(0, store, &ObjectStore::PutObject, bucket, std::string("blocks/one"),
               MemRange(block.data(), block.size()), ObjectStoreRetryStrategy::NoRetry);
  EXPECT_EQ(CallExternal(0, store, &ObjectStore::HeadObject, bucket, std::string("blocks/one")).size, block.size());

  LogIn("root", kRootPassword);
  const std::string text = TakeLog();
  EXPECT_THAT(text, HasSubstr("Initializing kelsum with S3 object store..."));
  EXPECT_THAT(text, HasSubstr("Created bucket with name: " + bucket));
  const std::string bytes = StoreBytes();
  for (const char* secret : {kRootPassword, S3rverPeer::kSecretKey}) {
    EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
    EXPECT_THAT(bytes, Not(HasSubstr(secret))) << secret;
  }
}

TEST_F(S3KelsumTest, ARefusedKeyPairLeavesNoBucketNoLoginAndNoSetting) {
  MakeNewKelsum(KelsumVersion::V6);
  const std::string bucket = NewBucket("kelsum");
  FileSystemInitManager manager(&system_, manager_, TestKelsumUuid(), KelsumVersion(0));
  EXPECT_EQ(
      ThrownBy<ObjectStoreAuthException>([&] { manager.Init(session_, Params(bucket, kWrongSecret)); }).message,
      "Invalid object store credentials or insufficient privileges");
  EXPECT_FALSE(manager.GetInfo().hasObjectStore);
  EXPECT_THROW(LogIn("root", kRootPassword), WrongCredentialsException);
  const std::string text = TakeLog();
  EXPECT_THAT(text, HasSubstr("Cannot initialize the kelsum: Invalid object store credentials"));
  EXPECT_THAT(text, Not(HasSubstr(kWrongSecret)));
  // The kelsum can still be initialised with the right pair.
  ASSERT_NE(manager.Init(session_, Params(bucket, S3rverPeer::kSecretKey)), nullptr);
  EXPECT_TRUE(manager.GetInfo().hasObjectStore);
}

TEST_F(S3KelsumTest, TheAdministratorChangesTheStoresParametersAfterTheirCheck) {
  MakeNewKelsum(KelsumVersion::V6);
  const std::string bucket = NewBucket("kelsum");
  FileSystemInitManager manager(&system_, manager_, TestKelsumUuid(), KelsumVersion::V6);
  manager.Init(session_, Params(bucket, S3rverPeer::kSecretKey));
  const uint64_t sequence = FileSystemInitHelper::GetReconfigureSequence(manager_);
  const FileSystemInitParams change = {{"password", kRootPassword},
                                       {"accessKeyId", S3rverPeer::kAccessKeyId},
                                       {"secretKey", S3rverPeer::kSecretKey},
                                       {"region", "eu-west-1"}};

  // Nobody logged in: refused before the store is asked.
  EXPECT_THROW(manager.ChangeParams(change, session_), LoggedOutUserException);
  LogIn("root", kRootPassword);
  // A pair the store refuses: nothing written.
  FileSystemInitParams wrong = change;
  wrong["secretKey"] = kWrongSecret;
  EXPECT_THROW(manager.ChangeParams(wrong, session_), ObjectStoreAuthException);
  EXPECT_EQ(FileSystemInitHelper::GetReconfigureSequence(manager_), sequence);
  EXPECT_EQ(ValueOf("KelsumConfig", "region", Scope::GlobalOnly), "us-east-1");

  manager.ChangeParams(change, session_);
  EXPECT_EQ(FileSystemInitHelper::GetReconfigureSequence(manager_), sequence + 1);
  const FileSystemInitInfo info = manager.GetInfo();
  // The caller's region wins; what the caller left out keeps the kelsum's value.
  EXPECT_EQ(info.region, "eu-west-1");
  EXPECT_EQ(info.endpoint, S3Peer().Endpoint());
  EXPECT_EQ(info.bucketName, bucket);
  EXPECT_EQ(info.objectPrefix, "blocks");
  const std::string text = TakeLog();
  EXPECT_THAT(text, HasSubstr("Reconfiguring completed!"));
  for (const char* secret : {kRootPassword, S3rverPeer::kSecretKey, kWrongSecret}) {
    EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
  }
}

}  // namespace
}  // namespace config_test
