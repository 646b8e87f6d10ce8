// The bucket of a new kelsum and the permission check, on the SigV4-checking
// S3 server and on the in-memory store, with failures injected into the real
// S3 store through its debug points.
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>

#include "KelsumInit/FileSystemInitHelper.h"
#include "KelsumInit/ObjectStoreBuilder.h"
#include "ObjectStore/Common/ObjectStoreProviderConfig.h"
#include "ThrownBy.h"
#include "unit/KelsumInit/ArmedDebugPoints.h"
#include "unit/KelsumInit/KelsumConfigFixture.h"
#include "unit/KelsumInit/S3PeerSupport.h"
#include "unit/KelsumInit/StoreKeys.h"
#include "TestDeadline.h"

namespace config_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr ObjectStoreConcurrency kConcurrency{4, 4};
constexpr const char* kInvalid = "Invalid object store credentials or insufficient privileges";

class BucketCreationTest : public KelsumConfigFixture {
 protected:
  void SetUp() override {
    MakeClient(KelsumVersion::V10);
    Poco::Logger::get("").setLevel(Poco::Message::PRIO_TRACE);
    log_.Take();
  }
  void TearDown() override { Poco::Logger::get("").setLevel(Poco::Message::PRIO_INFORMATION); }

  /// A store of the S3 server reached with the pair; the kelsum configured
  /// for it with `bucket`.
  ActorRef S3Store(const ObjectStoreCredentials& credentials, const std::string& bucket) {
    FileSystemInitHelper::ApplyInitParams(manager_, S3PeerParams(bucket), KelsumVersion::V10, {});
    return MakeBuilder().Build(credentials, kConcurrency, ObjectStoreAccess::Full, TrevaneAvailability::Unavailable,
                               std::nullopt);
  }
  ActorRef GoodS3Store(const std::string& bucket) {
    return S3Store({S3rverPeer::kAccessKeyId, S3rverPeer::kSecretKey}, bucket);
  }

  ObjectStoreBuilder MakeBuilder() {
    ObjectStoreBuilderParams params;
    params.actorSystem = &system_;
    params.actorName = "Store" + std::to_string(++built_);
    params.configManager = manager_;
    return ObjectStoreBuilder(std::move(params));
  }

  static bool Exists(const ActorRef& store, const std::string& bucket) {
    return CallExternal(0, store, &ObjectStore::BucketExists, bucket, std::string());
  }

  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
  /// The store leaves its marker out of listings; a head finds it.
  static bool HasMarker(const ActorRef& store, const std::string& bucket, const std::string& prefix) {
    try {
      CallExternal(0, store, &ObjectStore::HeadObject, bucket, MakeBucketMarkerKey(prefix));
      return true;
    } catch (const ObjectNotFoundException&) {
      return false;
    }
  }

  int built_ = 0;
};

TEST_F(BucketCreationTest, NewS3BucketIsMadeCheckedAndLeftWithoutTheTestObject) {
  ASSERT_TRUE(S3Peer().Ready());
  struct Case {
    std::string prefix;
    bool list;
  };
  for (const Case& entry : std::vector<Case>{{"", false}, {"", true}, {"kelsums/one", true}, {"other", false}}) {
    SCOPED_TRACE(entry.prefix + (entry.list ? " listed" : ""));
    const std::string bucket = NewBucket("made");
    const ActorRef store = GoodS3Store(bucket);
    FileSystemInitParams params = {{"bucketName", bucket}};
    if (!entry.prefix.empty()) {
      params["objectPrefix"] = entry.prefix;
    }
    EXPECT_EQ(FileSystemInitHelper::CreateBucket(params, store, TestKelsumUuid(), entry.list), bucket);
    // The test object is gone; the store's marker of the prefix is there.
    EXPECT_THAT(StoreKeys(store, bucket), ::testing::Each(HasSubstr(".orvik_")));
    EXPECT_TRUE(HasMarker(store, bucket, entry.prefix));
    std::string text = TakeLog();
    EXPECT_TRUE(Has(text, "Created bucket with name: " + bucket));
    EXPECT_FALSE(Has(text, "Using bucket"));

    EXPECT_EQ(FileSystemInitHelper::CreateBucket(params, store, TestKelsumUuid(), entry.list), bucket);
    EXPECT_EQ(FileSystemInitHelper::CheckBucketPermissions(params, store, entry.list), bucket);
    EXPECT_THAT(StoreKeys(store, bucket), ::testing::Each(HasSubstr(".orvik_")));
    text = TakeLog();
    EXPECT_TRUE(Has(text, "Using bucket with name: " + bucket));
    EXPECT_FALSE(Has(text, "Created bucket"));
    system_.StopActor(store, test_support::kDeadline);
  }
}

TEST_F(BucketCreationTest, WrongCredentialsMakeNoBucketAndNeverReachTheLog) {
  ASSERT_TRUE(S3Peer().Ready());
  const std::string bucket = NewBucket("made");
  const ActorRef wrong = S3Store({S3rverPeer::kAccessKeyId, "not-the-secret-key"}, bucket);
  const auto created = ThrownBy<ObjectStoreAuthException>([&] {
    FileSystemInitHelper::CreateBucket({{"bucketName", bucket}}, wrong, TestKelsumUuid(), true);
  });
  EXPECT_TRUE(created.thrown);
  EXPECT_EQ(created.message, kInvalid);
  const auto checked = ThrownBy<ObjectStoreAuthException>([&] {
    FileSystemInitHelper::CheckBucketPermissions({{"bucketName", bucket}}, wrong, true);
  });
  EXPECT_EQ(checked.message, "Operation PutObject failed!");
  const ActorRef good = GoodS3Store(bucket);
  EXPECT_FALSE(Exists(good, bucket));
  const std::string text = TakeLog();
  EXPECT_TRUE(Has(text, "Operation BucketExists failed! Reason: "));
  EXPECT_TRUE(Has(text, "Operation PutObject failed! Reason: "));
  for (const char* secret : {"not-the-secret-key", S3rverPeer::kSecretKey}) {
    EXPECT_FALSE(Has(text, secret)) << secret;
  }
}

TEST_F(BucketCreationTest, FailedCheckRemovesOnlyAnEmptyBucketItMade) {
  ASSERT_TRUE(S3Peer().Ready());
  // A bucket it made, the check failing at each of its steps: removed.
  for (const char* point : {"ObjectStore.GetObject", "ObjectStore.ListObjects", "ObjectStore.HeadObject"}) {
    SCOPED_TRACE(point);
    const std::string bucket = NewBucket("made");
    const ActorRef store = GoodS3Store(bucket);
    {
      ArmedPoints armed;
      armed.Fail(point);
      const auto caught = ThrownBy<ObjectStoreAuthException>([&] {
        FileSystemInitHelper::CreateBucket({{"bucketName", bucket}}, store, TestKelsumUuid(), true);
      });
      EXPECT_EQ(caught.message, kInvalid);
    }
    EXPECT_FALSE(Exists(store, bucket));
    const std::string text = TakeLog();
    EXPECT_TRUE(Has(text, "Deleted bucket with name: " + bucket));
    EXPECT_TRUE(Has(text, "Operation " + std::string(point).substr(12) + " failed! Reason: "));
  }

  // A bucket that was there with data: kept with all of it.
  {
    const std::string bucket = NewBucket("made");
    const ActorRef store = GoodS3Store(bucket);
    CallExternal(0, store, &ObjectStore::CreateBucket, bucket, std::string());
    const std::string data = "someone's block";
    CallExternal(0, store, &ObjectStore::PutObject, bucket, std::string("block"), MemRange(data.data(), data.size()),
                 ObjectStoreRetryStrategy::NoRetry);
    {
      ArmedPoints armed;
      armed.Fail("ObjectStore.HeadObject");
      EXPECT_EQ(ThrownBy<ObjectStoreAuthException>([&] {
                  FileSystemInitHelper::CreateBucket({{"bucketName", bucket}}, store, TestKelsumUuid(), false);
                }).message,
                kInvalid);
    }
    EXPECT_THAT(StoreKeys(store, bucket), ElementsAre("block"));
    EXPECT_TRUE(HasMarker(store, bucket, ""));
    const std::string text = TakeLog();
    EXPECT_TRUE(Has(text, "Using bucket with name: " + bucket));
    EXPECT_FALSE(Has(text, "Deleted bucket"));
  }

  // A bucket it made that holds more than its marker when the check fails
  // (here: the test object it could not remove; as well someone else's
  // objects when the store reports success for a bucket its owner already
  // has): kept untouched, marker included.
  {
    const std::string bucket = NewBucket("made");
    const ActorRef store = GoodS3Store(bucket);
    {
      ArmedPoints armed;
      armed.Fail("ObjectStore.HeadObject");
      armed.Fail("ObjectStore.DeleteObject");
      EXPECT_EQ(ThrownBy<ObjectStoreAuthException>([&] {
                  FileSystemInitHelper::CreateBucket({{"bucketName", bucket}, {"objectPrefix", "p"}}, store,
                                                     TestKelsumUuid(), false);
                }).message,
                kInvalid);
    }
    EXPECT_THAT(StoreKeys(store, bucket), ::testing::Contains(::testing::StartsWith("p/")));
    EXPECT_TRUE(HasMarker(store, bucket, "p"));
    const std::string text = TakeLog();
    EXPECT_TRUE(Has(text, "Keeping bucket with name: " + bucket));
    EXPECT_FALSE(Has(text, "Deleted bucket"));
  }
}

TEST_F(BucketCreationTest, InMemoryStoreAndTheBucketName) {
  FileSystemInitHelper::ApplyInitParams(manager_, {{"objectStore", "ram"}, {"bucketName", "ram-bucket"}},
                                        KelsumVersion::V10, {});
  const ActorRef store =
      MakeBuilder().BuildWithClientCredentials(kConcurrency, ObjectStoreAccess::Full, std::nullopt);
  EXPECT_EQ(FileSystemInitHelper::CreateBucket({{"bucketName", "ram-bucket"}, {"objectPrefix", "x"}}, store,
                                               TestKelsumUuid(), true),
            "ram-bucket");
  EXPECT_THAT(StoreKeys(store, "ram-bucket"), Not(::testing::Contains(HasSubstr("x/"))));

  // Without a bucket name the store builds one from the kelsum's name and id.
  const std::string built =
      FileSystemInitHelper::ChooseBucketName({{"fileSystemName", "Team Files"}}, store, TestKelsumUuid());
  EXPECT_EQ(built, CallExternal(0, store, &ObjectStore::ConstructBucketName, std::string("Team Files"),
                                boost::uuids::to_string(TestKelsumUuid())));
  for (const std::function<void()>& call : std::vector<std::function<void()>>{
           [&] { FileSystemInitHelper::ChooseBucketName({}, store, TestKelsumUuid()); },
           [&] {
             FileSystemInitHelper::CheckBucketPermissions({{"fileSystemName", "n"}}, store, false);
           },
       }) {
    EXPECT_EQ(ThrownBy<std::out_of_range>(call).message, "map::at");
  }
}

TEST_F(BucketCreationTest, TheTestObjectIsDeletedAgainWhenTheFirstDeletionFails) {
  ASSERT_TRUE(S3Peer().Ready());
  const std::string bucket = NewBucket("made");
  const ActorRef store = GoodS3Store(bucket);
  FileSystemInitHelper::CreateBucket({{"bucketName", bucket}}, store, TestKelsumUuid(), false);
  TakeLog();
  struct Case {
    int32_t failedDeletions;
    std::string message;  // empty: the check passes
  };
  for (const Case& entry : std::vector<Case>{{1, ""}, {2, "Operation DeleteObject failed!"}}) {
    SCOPED_TRACE(entry.failedDeletions);
    {
      ArmedPoints armed;
      armed.Fail("ObjectStore.DeleteObject", entry.failedDeletions);
      const auto check = [&] {
        FileSystemInitHelper::CheckBucketPermissions({{"bucketName", bucket}}, store, true);
      };
      if (entry.message.empty()) {
        EXPECT_NO_THROW(check());
      } else {
        EXPECT_EQ(ThrownBy<ObjectStoreAuthException>(check).message, entry.message);
      }
    }
    const std::vector<std::string> keys = StoreKeys(store, bucket);
    // The object whose both deletions failed stays; the error log names it.
    EXPECT_EQ(keys.size(), entry.message.empty() ? 0u : 1u);
    const std::string text = TakeLog();
    EXPECT_EQ(Has(text, "Operation DeleteObject failed! Reason: "), !entry.message.empty());
    for (const std::string& key : keys) {
      CallExternal(0, store, &ObjectStore::DeleteObject, bucket, key);
    }
  }
}

}  // namespace
}  // namespace config_test
