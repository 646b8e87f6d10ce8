#include "KelsumInit/ObjectStoreBuilder.h"

#include <string>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/Buffers/MutableBuffer.h"
#include "KelsumInit/FileSystemInitHelper.h"
#include "ObjectStore/Interface/RouterStats.h"
#include "AzuritePeer.h"
#include "RemoteCachePeer.h"
#include "ThrownBy.h"
#include "unit/KelsumInit/KelsumConfigFixture.h"
#include "unit/KelsumInit/S3PeerSupport.h"
#include "unit/KelsumInit/StoreKeys.h"
#include "TestDeadline.h"

namespace config_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr ObjectStoreConcurrency kConcurrency{4, 4};

class ObjectStoreBuilderTest : public KelsumConfigFixture {
 protected:
  void SetUp() override { MakeClient(KelsumVersion::V10); }

  void Configure(const FileSystemInitParams& params) {
    FileSystemInitHelper::ApplyInitParams(manager_, params, KelsumVersion::V10, {});
  }

  ObjectStoreBuilder MakeBuilder(std::function<std::string(const std::string&)> local = {},
                                 const std::string& emulator = "UseDevelopmentStorage=true") {
    ObjectStoreBuilderParams params;
    params.azureDevelopmentStorage = emulator;
    params.actorSystem = &system_;
    params.actorName = "ObjectStore" + std::to_string(++built_);
    params.configManager = manager_;
    params.configuration = std::move(local);
    return ObjectStoreBuilder(std::move(params));
  }

  /// An S3 kelsum over the S3 server of the tests, its bucket made.
  std::string ConfigureS3() {
    const std::string bucket = NewBucket("builder");
    Configure(S3PeerParamsWithPair(bucket));
    const ActorRef maker =
        MakeBuilder().Build({S3rverPeer::kAccessKeyId, S3rverPeer::kSecretKey}, kConcurrency,
                            ObjectStoreAccess::Full, TrevaneAvailability::Unavailable, std::nullopt);
    CallExternal(0, maker, &ObjectStore::CreateBucket, bucket, std::string());
    system_.StopActor(maker, test_support::kDeadline);
    return bucket;
  }

  static void Put(const ActorRef& store, const std::string& bucket, const std::string& key,
                  const std::string& data) {
    CallExternal(0, store, &ObjectStore::PutObject, bucket, key, MemRange(data.data(), data.size()),
                 ObjectStoreRetryStrategy::NoRetry);
  }
  static std::string Get(const ActorRef& store, const std::string& bucket, const std::string& key) {
    MutableBuffer storage(4096);
    BasicMutableBuffer buffer(storage.Data(), storage.Size());
    const MemRange read =
        CallExternal(0, store, &ObjectStore::GetObject, bucket, key, &buffer, uint64_t{0}, GetObjectOptions{});
    return std::string(read.Data(), read.Size());
  }

  /// Every write of the store's ObjectStore face fails with the read-only
  /// refusal that names it.
  static void ExpectNoWrites(const ActorRef& store, const std::string& bucket) {
    const std::string tail = " is forbidden when accessing the object store in read-only mode.";
    const std::vector<std::pair<std::string, std::function<void()>>> writes = {
        {"PutObject", [&] { Put(store, bucket, "written", "x"); }},
        {"DeleteObject", [&] { CallExternal(0, store, &ObjectStore::DeleteObject, bucket, std::string("a")); }},
        {"CreateBucket",
         [&] { CallExternal(0, store, &ObjectStore::CreateBucket, bucket + "-new", std::string()); }},
        {"EmptyBucket", [&] { CallExternal(0, store, &ObjectStore::EmptyBucket, bucket); }},
        {"DeleteBucket", [&] { CallExternal(0, store, &ObjectStore::DeleteBucket, bucket, std::string()); }},
    };
    for (const auto& [name, write] : writes) {
      const auto caught = ThrownBy<ObjectStoreAccessException>(write);
      EXPECT_EQ(caught.message, name + tail);
    }
  }

  int built_ = 0;
};

TEST_F(ObjectStoreBuilderTest, RamStoresFullAndReadOnly) {
  Configure({{"objectStore", "ram"}, {"bucketName", "ram-bucket"}});
  // Each build registers under the builder's name: one builder each.
  const ActorRef full =
      MakeBuilder().BuildWithClientCredentials(kConcurrency, ObjectStoreAccess::Full, std::nullopt);
  Put(full, "ram-bucket", "a", "alpha");
  EXPECT_EQ(Get(full, "ram-bucket", "a"), "alpha");

  const ActorRef readOnly =
      MakeBuilder().BuildWithClientCredentials(kConcurrency, ObjectStoreAccess::ReadOnly, std::nullopt);
  EXPECT_THAT(StoreKeys(readOnly, "ram-bucket"), ::testing::IsEmpty());
  ExpectNoWrites(readOnly, "ram-bucket");
  EXPECT_THAT(StoreKeys(readOnly, "ram-bucket"), ::testing::IsEmpty());
}

TEST_F(ObjectStoreBuilderTest, RefusedConfigurationsLeaveNoActor) {
  struct Case {
    FileSystemInitParams params;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"bucketName", "b"}}, "Object store not initialized"},
      {{{"objectStore", "RAM"}, {"bucketName", "b"}}, "Unknown object store type: RAM"},
      {{{"objectStore", "s3"}, {"bucketName", "b"}, {"region", ""}, {"endpoint", ""}},
       "Missing initialization parameter for S3 object store."},
      {{{"objectStore", "s3"}, {"bucketName", "b"}, {"storageClass", "glacier"}, {"region", "r"}},
       "Unknown storage class: glacier"},
      {{{"objectStore", "ram"}, {"bucketName", ""}}, "Assertion failed."},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.message);
    Configure(entry.params);
    ObjectStoreBuilderParams params;
    params.actorSystem = &system_;
    params.actorName = "Refused";
    params.configManager = manager_;
    const ObjectStoreBuilder builder(std::move(params));
    const auto caught = ThrownBy<std::exception>(
        [&] { builder.BuildWithClientCredentials(kConcurrency, ObjectStoreAccess::Full, std::nullopt); });
    EXPECT_THAT(caught.message, HasSubstr(entry.message));
    EXPECT_EQ(system_.GetActorRef("Refused"), nullptr);
  }
  // A remote cache is only for a build that may use it.
  const auto caught = ThrownBy<InitException>([&] {
    MakeBuilder().Build({}, kConcurrency, ObjectStoreAccess::Full, TrevaneAvailability::Unavailable,
                        RemoteCacheConfiguration{"127.0.0.1:1", false});
  });
  EXPECT_EQ(caught.message, "Invalid object store builder buildType for remote cache configuration");
  // An empty bucket setting falls back to the client's local configuration.
  Configure({{"objectStore", "ram"}, {"bucketName", ""}});
  const ActorRef store = MakeBuilder([](const std::string& key) {
                           return key == "objectStore.bucketName" ? std::string("local-bucket") : std::string();
                         }).BuildWithClientCredentials(kConcurrency, ObjectStoreAccess::Full, std::nullopt);
  Put(store, "local-bucket", "k", "v");
  EXPECT_EQ(Get(store, "local-bucket", "k"), "v");
}

TEST_F(ObjectStoreBuilderTest, S3DirectAndBehindTheRouterNeverWritingWhenReadOnly) {
  ASSERT_TRUE(S3Peer().Ready());
  RemoteCachePeer cache(ORVIK_REMOTE_CACHE_PEER);
  ASSERT_TRUE(cache.Ready());
  for (const char* name : {"ObjectStoreBuilder", "S3Store", "HttpStore", "ObjectStoreRouter", ""}) {
    Poco::Logger::get(name).setLevel(Poco::Message::PRIO_TRACE);
  }
  log_.Flush();
  const std::string bucket = ConfigureS3();
  const RemoteCacheConfiguration remote{cache.Endpoint(), false};

  const ActorRef full = MakeBuilder().BuildWithClientCredentials(kConcurrency, ObjectStoreAccess::Full, remote);
  Put(full, bucket, "block-1", "first block");
  EXPECT_EQ(Get(full, bucket, "block-1"), "first block");
  // Behind the router, which read it through the remote cache.
  EXPECT_EQ(CallExternal(0, full, &RouterStatsProvider::GetRouterStats).objectStore.cacheGetTotalBytes, 11u);
  const int forwarded = cache.Stats().forwarded;
  EXPECT_GT(forwarded, 0);

  const std::vector<std::string> before = StoreKeys(full, bucket);
  for (const TrevaneAvailability availability : {TrevaneAvailability::Available, TrevaneAvailability::Unavailable}) {
    const std::optional<RemoteCacheConfiguration> config =
        availability == TrevaneAvailability::Available ? std::optional(remote) : std::nullopt;
    const ActorRef readOnly = MakeBuilder().Build({S3rverPeer::kAccessKeyId, S3rverPeer::kSecretKey}, kConcurrency,
                                                  ObjectStoreAccess::ReadOnly, availability, config);
    EXPECT_EQ(Get(readOnly, bucket, "block-1"), "first block");
    ExpectNoWrites(readOnly, bucket);
    system_.StopActor(readOnly, test_support::kDeadline);
  }
  // The read-only router read through the remote cache as the full one did.
  EXPECT_GT(cache.Stats().forwarded + cache.Stats().hits, forwarded);
  EXPECT_EQ(cache.Stats().failed, 0);
  // Nothing reached the bucket: no object, no marker, no new bucket.
  EXPECT_EQ(StoreKeys(full, bucket), before);
  EXPECT_FALSE(CallExternal(0, full, &ObjectStore::BucketExists, bucket + "-new", std::string()));

  // Wrong credentials reach the store as its refusal.
  const ActorRef wrong =
      MakeBuilder().Build({S3rverPeer::kAccessKeyId, "not-the-secret"}, kConcurrency, ObjectStoreAccess::Full,
                          TrevaneAvailability::Unavailable, std::nullopt);
  EXPECT_THROW(Get(wrong, bucket, "block-1"), ObjectStoreException);

  std::string logText;
  for (const CapturedLog::Line& line : log_.Flush()) {
    logText += line.line + "\n";
  }
  EXPECT_THAT(logText, HasSubstr("Building S3 object store actor with parameters: protocol == http; region == "
                                 "us-east-1; endpoint == " +
                                 S3Peer().Endpoint() + "; provider == aws; storageClass == standard... "));
  EXPECT_THAT(logText, HasSubstr("Creating object store with ObjectStoreAccess::ReadOnly access"));
  for (const char* secret : {S3rverPeer::kSecretKey, "not-the-secret", S3rverPeer::kAccessKeyId}) {
    EXPECT_THAT(logText, Not(HasSubstr(secret)));
  }
  Poco::Logger::get("").setLevel(Poco::Message::PRIO_INFORMATION);
}

TEST_F(ObjectStoreBuilderTest, AzureOnTheEmulatorDirectAndBehindTheRouter) {
  AzuritePeer azurite;
  ASSERT_TRUE(azurite.Ready()) << azurite.Error();
  for (const char* name : {"ObjectStoreBuilder", ""}) {
    Poco::Logger::get(name).setLevel(Poco::Message::PRIO_TRACE);
  }
  log_.Flush();
  const std::string container = NewBucket("builder");
  Configure({{"objectStore", "azure"},
             {"endpoint", "UseDevelopmentStorage=true"},
             {"protocol", "http"},
             {"bucketName", container},
             {"accessKeyId", AzuritePeer::kAccount},
             {"secretKey", AzuritePeer::kKey}});
  const std::string emulator = AzuritePeer::ConnectionString(azurite.BlobEndpoint());
  const ActorRef direct = MakeBuilder({}, emulator)
                              .Build({AzuritePeer::kAccount, AzuritePeer::kKey}, kConcurrency,
                                     ObjectStoreAccess::Full, TrevaneAvailability::Unavailable, std::nullopt);
  CallExternal(0, direct, &ObjectStore::CreateBucket, container, std::string());
  Put(direct, container, "blob-1", "azure block");

  // The router of an Azure kelsum reads without the remote cache, whatever
  // the caller configured.
  const ActorRef routed = MakeBuilder({}, emulator)
                              .BuildWithClientCredentials(kConcurrency, ObjectStoreAccess::Full,
                                                          RemoteCacheConfiguration{"127.0.0.1:1", false});
  EXPECT_EQ(Get(routed, container, "blob-1"), "azure block");
  EXPECT_GT(CallExternal(0, routed, &RouterStatsProvider::GetRouterStats).objectStore.directGetTotalBytes, 0u);

  const std::vector<std::string> before = StoreKeys(direct, container);
  const ActorRef readOnly =
      MakeBuilder({}, emulator).BuildWithClientCredentials(kConcurrency, ObjectStoreAccess::ReadOnly, std::nullopt);
  EXPECT_EQ(Get(readOnly, container, "blob-1"), "azure block");
  ExpectNoWrites(readOnly, container);
  EXPECT_EQ(StoreKeys(direct, container), before);
  EXPECT_FALSE(CallExternal(0, direct, &ObjectStore::BucketExists, container + "-new", std::string()));

  std::string logText;
  for (const CapturedLog::Line& line : log_.Flush()) {
    logText += line.line + "\n";
  }
  EXPECT_THAT(logText, HasSubstr("Using emulated Azure blob storage!"));
  EXPECT_THAT(logText, Not(HasSubstr(AzuritePeer::kKey)));
  Poco::Logger::get("").setLevel(Poco::Message::PRIO_INFORMATION);
}

// Only the exact word "http" turns TLS off: the S3 server of the tests
// speaks plain HTTP, so a store that talks TLS to it fails. A kelsum with an
// endpoint and no region builds, and its line names no region.
TEST_F(ObjectStoreBuilderTest, S3ProtocolAndEndpointOnly) {
  ASSERT_TRUE(S3Peer().Ready());
  const std::string bucket = ConfigureS3();
  Configure({{"region", ""}, {"provider", ""}});
  Poco::Logger::get("ObjectStoreBuilder").setLevel(Poco::Message::PRIO_TRACE);
  log_.Flush();
  struct Case {
    std::string protocol;
    bool plain;
  };
  for (const Case& entry : std::vector<Case>{{"http", true}, {"HTTP", false}, {"", false}}) {
    SCOPED_TRACE(entry.protocol);
    Configure({{"protocol", entry.protocol}});
    const ActorRef store =
        MakeBuilder().Build({S3rverPeer::kAccessKeyId, S3rverPeer::kSecretKey}, kConcurrency,
                            ObjectStoreAccess::Full, TrevaneAvailability::Unavailable, std::nullopt);
    const auto exists = [&] { return CallExternal(0, store, &ObjectStore::BucketExists, bucket, std::string()); };
    if (entry.plain) {
      EXPECT_TRUE(exists());
    } else {
      EXPECT_THROW(exists(), ObjectStoreException);
    }
    system_.StopActor(store, test_support::kDeadline);
  }
  // The server pair is the hub's: on a client it reads as its mask, which
  // the store cannot sign with.
  Configure({{"protocol", "http"}});
  const ActorRef server = MakeBuilder().BuildWithServerCredentials(kConcurrency, ObjectStoreAccess::Full);
  EXPECT_THROW(CallExternal(0, server, &ObjectStore::BucketExists, bucket, std::string()), ObjectStoreException);

  std::string logText;
  for (const CapturedLog::Line& line : log_.Flush()) {
    logText += line.line + "\n";
  }
  EXPECT_THAT(logText, HasSubstr("Building S3 object store actor with parameters: protocol == http; endpoint == " +
                                 S3Peer().Endpoint() + "; storageClass == standard... "));
}

}  // namespace
}  // namespace config_test
