// The S3 initialiser on the SigV4-checking S3 server: the bucket of a new
// kelsum made and checked by a temporary store, refused parameters and key
// pairs, the sandbox pair, the test of a new pair and the description of
// the configured store.
#include "KelsumInit/S3FileSystemInitializer.h"

#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ScopedDebugPoints.h"
#include "KelsumInit/FileSystemInitHelper.h"
#include "KelsumInit/FileSystemInitParamHelper.h"
#include "KelsumInit/ObjectStoreBuilder.h"
#include "ObjectStore/Common/ObjectStoreProviderConfig.h"
#include "ObjectStore/S3Store/S3Store.h"
#include "Platform/Base64.h"
#include "ThrownBy.h"
#include "unit/KelsumInit/KelsumConfigFixture.h"
#include "unit/KelsumInit/S3PeerSupport.h"
#include "unit/KelsumInit/StoreKeys.h"
#include "TestDeadline.h"

namespace config_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kInvalid = "Invalid object store credentials or insufficient privileges";
constexpr const char* kWrongSecret = "wrong-secret-of-the-tests/0123456789abcdef";

class S3FileSystemInitializerTest : public KelsumConfigFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(S3Peer().Ready());
    MakeClient(KelsumVersion::V10);
    Poco::Logger::get("").setLevel(Poco::Message::PRIO_TRACE);
    log_.Take();
  }
  void TearDown() override { Poco::Logger::get("").setLevel(Poco::Message::PRIO_INFORMATION); }

  FileSystemInitParams Params(const std::string& bucket, const std::string& secret = S3rverPeer::kSecretKey) const {
    return S3PeerParamsWithPair(bucket, secret, {{"encryptionMode", "encrypted"}});
  }

  S3FileSystemInitializer MakeInitializer() { return S3FileSystemInitializer(&system_, manager_, TestKelsumUuid()); }

  /// A store of the server with the good pair, for looking at buckets.
  ActorRef Observer() {
    if (observer_ == nullptr) {
      const ObjectStoreProviderConfig config = S3PeerStoreConfig();
      observer_ = system_.CreateActorOf(system_.GetDispatcher(), "Observer", [config] {
        return new S3Store(config, ObjectStoreConcurrency{2, 2}, StorageClass::Standard, std::nullopt);
      });
    }
    return observer_;
  }
  bool Exists(const std::string& bucket) {
    return CallExternal(0, Observer(), &ObjectStore::BucketExists, bucket, std::string());
  }
  /// Keys of the bucket, the store's marker left out.
  std::vector<std::string> Keys(const std::string& bucket) { return StoreKeys(Observer(), bucket); }

  ActorRef observer_;
};

TEST_F(S3FileSystemInitializerTest, ANewKelsumsBucketIsMadeAndCheckedByATemporaryStore) {
  S3FileSystemInitializer initializer = MakeInitializer();
  const std::string bucket = NewBucket("s3init");
  // Twice in a row: the first temporary store is gone, or the second could
  // not take its name.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(initializer.PrepareS3Environment(Params(bucket), FileSystemInitializer::InitializerMode::Initialize),
              bucket);
  }
  EXPECT_TRUE(Exists(bucket));
  // The permission check's test object is gone again.
  EXPECT_THAT(Keys(bucket), ::testing::IsEmpty());
  EXPECT_EQ(initializer.PrepareS3Environment(Params(bucket), FileSystemInitializer::InitializerMode::Reconfigure),
            bucket);
  const std::string text = TakeLog();
  EXPECT_THAT(text, HasSubstr("Connecting to aws S3 via http; region: us-east-1; endpoint: " + S3Peer().Endpoint()));
  EXPECT_THAT(text, HasSubstr("Created bucket with name: " + bucket));
  EXPECT_THAT(text, Not(HasSubstr(S3rverPeer::kSecretKey)));
}

TEST_F(S3FileSystemInitializerTest, WrongCredentialsAreRefusedAndLeaveNoBucket) {
  S3FileSystemInitializer initializer = MakeInitializer();
  const std::string bucket = NewBucket("s3init");
  for (const auto mode :
       {FileSystemInitializer::InitializerMode::Initialize, FileSystemInitializer::InitializerMode::Reconfigure}) {
    const Thrown caught = ThrownBy<ObjectStoreAuthException>(
        [&] { initializer.PrepareS3Environment(Params(bucket, kWrongSecret), mode); });
    EXPECT_TRUE(caught.thrown);
    EXPECT_EQ(caught.message,
              mode == FileSystemInitializer::InitializerMode::Initialize ? kInvalid : "Operation PutObject failed!");
  }
  EXPECT_FALSE(Exists(bucket));
  const std::string text = TakeLog();
  EXPECT_THAT(text, Not(HasSubstr(kWrongSecret)));
  EXPECT_THAT(text, Not(HasSubstr(S3rverPeer::kSecretKey)));
}

TEST_F(S3FileSystemInitializerTest, ABucketItMadeIsRemovedWhenTheCheckFails) {
  S3FileSystemInitializer initializer = MakeInitializer();
  const std::string bucket = NewBucket("s3init");
  const Thrown caught = [&] {
    ScopedDebugPoints points;
    points.Arm("ObjectStore.HeadObject", "RaiseObjectStoreAccessDeniedException");
    return ThrownBy<ObjectStoreAuthException>([&] {
      initializer.PrepareS3Environment(Params(bucket), FileSystemInitializer::InitializerMode::Initialize);
    });
  }();
  EXPECT_EQ(caught.message, kInvalid);
  EXPECT_FALSE(Exists(bucket));
  EXPECT_THAT(TakeLog(), HasSubstr("Deleted bucket with name: " + bucket));
}

struct RefusedCase {
  const char* name;
  FileSystemInitParams changes;  // an empty value erases the name
  std::vector<std::string> erased;
  const char* message;
};

TEST_F(S3FileSystemInitializerTest, RefusedParametersCreateNoBucket) {
  const std::vector<RefusedCase> cases = {
      {"no encryption", {}, {"encryptionMode"}, "Encryption is required for all kelsum versions"},
      {"encryption spelled otherwise",
       {{"encryptionMode", "Encrypted"}},
       {},
       "Encryption is required for all kelsum versions"},
      {"unsupported version", {{"kelsumVersion", "99"}}, {}, "Invalid kelsum version 99"},
      {"storage class below version 6",
       {{"kelsumVersion", "4"}, {"storageClass", "intelligentTiering"}},
       {},
       "Storage class parameter is supported for V6 or newer kelsums only."},
      {"empty storage class below version 6",
       {{"kelsumVersion", "4"}, {"storageClass", ""}},
       {},
       "Storage class parameter is supported for V6 or newer kelsums only."},
      {"a setting the configuration refuses", {{"virtualAddressing", "2"}}, {}, nullptr},
      {"no protocol", {}, {"protocol"}, "Missing required parameter for S3 initialization"},
      {"neither region nor endpoint",
       {},
       {"region", "endpoint"},
       "Missing required parameter for S3 initialization"},
      {"unknown storage class", {{"storageClass", "glacier"}}, {}, "Unknown storage class: glacier"},
  };
  S3FileSystemInitializer initializer = MakeInitializer();
  for (const RefusedCase& entry : cases) {
    SCOPED_TRACE(entry.name);
    const std::string bucket = NewBucket("s3init");
    FileSystemInitParams params = Params(bucket);
    for (const auto& [name, value] : entry.changes) {
      params[name] = value;
    }
    for (const std::string& name : entry.erased) {
      params.erase(name);
    }
    // No user session: nothing may get as far as the login.
    try {
      initializer.Initialize(ActorRef(), params);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      if (entry.message != nullptr) {
        EXPECT_EQ(std::string(GetOriginalExceptionMessage(e)), entry.message);
      }
    }
    EXPECT_FALSE(Exists(bucket));
  }
  EXPECT_EQ(FileSystemInitHelper::GetObjectStoreKind(manager_), "");
}

TEST_F(S3FileSystemInitializerTest, TheTemporaryStoreTakesItsOptionsFromTheParameters) {
  struct Case {
    const char* name;
    FileSystemInitParams changes;
    std::vector<std::string> erased;
    ObjectStoreConfig::ConnectionParams expected;  // pairs the store must report
    ObjectStoreConfig::ConnectionParams absent;    // names it must not report
  };
  const std::vector<Case> cases = {
      {"plain http", {}, {}, {{"protocol", "http"}}, {{"virtualAddressing", ""}, {"locationConstraint", ""}}},
      {"capital HTTP is not http", {{"protocol", "HTTP"}}, {}, {{"protocol", "https"}}, {}},
      {"flags by presence alone",
       {{"virtualAddressing", "0"}, {"locationConstraint", ""}},
       {},
       {{"virtualAddressing", "true"}, {"locationConstraint", "true"}},
       {}},
      {"endpoint alone", {}, {"region"}, {{"endpoint", S3Peer().Endpoint()}, {"region", ""}}, {}},
  };
  S3FileSystemInitializer initializer = MakeInitializer();
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    FileSystemInitParams params = Params(NewBucket("s3init"));
    for (const auto& [name, value] : entry.changes) {
      params[name] = value;
    }
    for (const std::string& name : entry.erased) {
      params.erase(name);
    }
    const ActorRef store = initializer.CreateS3Store(&system_, params);
    const ObjectStoreConfig::ConnectionParams reported =
        CallExternal(0, store, &ObjectStoreConfig::GetConnectionParams);
    system_.StopActor(store, test_support::kDeadline);
    for (const auto& pair : entry.expected) {
      EXPECT_THAT(reported, ::testing::Contains(pair));
    }
    for (const auto& [name, unused] : entry.absent) {
      EXPECT_THAT(reported, Not(::testing::Contains(::testing::Key(name))));
    }
  }
}

TEST_F(S3FileSystemInitializerTest, SandboxPairsArriveMasked) {
  for (const std::string& text :
       {std::string(), std::string("x"), std::string(S3rverPeer::kSecretKey) + "-longer"}) {
    const std::string masked = S3FileSystemInitializer::UnmaskSandboxValue(text);
    EXPECT_EQ(masked.size(), text.size());
    if (!text.empty()) {
      EXPECT_NE(masked, text);
    }
    EXPECT_EQ(S3FileSystemInitializer::UnmaskSandboxValue(masked), text);
  }
  const auto mask = [](const std::string& text) {
    const std::string masked = S3FileSystemInitializer::UnmaskSandboxValue(text);
    return Base64Encode(MemRange(masked.data(), masked.size()));
  };
  const std::string bucket = NewBucket("s3init");
  FileSystemInitParams params = Params(bucket);
  params["sandbox"] = "";
  params["accessKeyId"] = mask(S3rverPeer::kAccessKeyId);
  params["secretKey"] = mask(S3rverPeer::kSecretKey);
  const FileSystemInitParams unmasked = S3FileSystemInitializer::MakeSandboxParams(params);
  EXPECT_EQ(unmasked.at("accessKeyId"), S3rverPeer::kAccessKeyId);
  EXPECT_EQ(unmasked.at("secretKey"), S3rverPeer::kSecretKey);
  EXPECT_EQ(unmasked.count("sandbox"), 1u);
  // The server takes the unmasked pair.
  S3FileSystemInitializer initializer = MakeInitializer();
  EXPECT_EQ(initializer.PrepareS3Environment(unmasked, FileSystemInitializer::InitializerMode::Initialize), bucket);

  params.erase("secretKey");
  EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] { initializer.Initialize(ActorRef(), params); }).message,
            "Access and secret key are required");
}

TEST_F(S3FileSystemInitializerTest, ANewPairIsTestedInTheConfiguredBucketWithoutWritingAnything) {
  const std::string bucket = NewBucket("s3init");
  S3FileSystemInitializer initializer = MakeInitializer();
  initializer.PrepareS3Environment(Params(bucket), FileSystemInitializer::InitializerMode::Initialize);
  FileSystemInitHelper::ApplyInitParams(
      manager_,
      S3PeerParams(bucket, {{"objectPrefix", "kelsum"}, {"virtualAddressing", "0"}, {"blockSize", "1024"}}),
      KelsumVersion::V10, {});
  const FileSystemInitInfo info = initializer.GetObjectStoreInfo();
  EXPECT_TRUE(info.hasObjectStore);
  EXPECT_EQ(info.objectStore, "s3");
  EXPECT_EQ(info.bucketName, bucket);
  EXPECT_EQ(info.objectPrefix, "kelsum");
  EXPECT_EQ(info.endpoint, S3Peer().Endpoint());
  EXPECT_EQ(info.blockSize, 1048576u);
  EXPECT_FALSE(info.virtualAddressing);

  const std::string before = StoreBytes();
  EXPECT_NO_THROW(initializer.ValidateObjectStoreCredentials({S3rverPeer::kAccessKeyId, S3rverPeer::kSecretKey}));
  EXPECT_EQ(ThrownBy<ObjectStoreAuthException>([&] {
              initializer.ValidateObjectStoreCredentials({S3rverPeer::kAccessKeyId, kWrongSecret});
            }).message,
            "Operation PutObject failed!");
  EXPECT_EQ(StoreBytes(), before);
  // The test objects are gone; what stays is the store's marker of the prefix.
  EXPECT_THAT(Keys(bucket), ::testing::Each(HasSubstr("kelsum/.orvik_")));

  initializer.StoreObjectStoreCredentials({S3rverPeer::kAccessKeyId, S3rverPeer::kSecretKey});
  EXPECT_EQ(ValueOf("KelsumConfig", "accessKeyId", Scope::GlobalOnly), S3rverPeer::kAccessKeyId);
  EXPECT_EQ(FileSystemInitHelper::GetReconfigureSequence(manager_), 1u);
  const std::string text = TakeLog();
  EXPECT_THAT(text, Not(HasSubstr(S3rverPeer::kSecretKey)));
  EXPECT_THAT(text, Not(HasSubstr(kWrongSecret)));
}

}  // namespace
}  // namespace config_test
