// The typed calls of kelsum initialisation as the shared helper makes them,
// once from a plain thread (blocking) and once inside a resumable actor
// (awaited), against real actors: the configuration manager, the in-memory
// and the S3 stores, and the user session that creates the root login with
// a password that must never sit in plain memory.
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/uuid/uuid_io.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "FileSystem/Auth/V6/AuthInitializer.h"
#include "KelsumInit/FileSystemInitHelper.h"
#include "KelsumInit/ObjectStoreBuilder.h"
#include "ObjectStore/Common/ObjectStoreProviderConfig.h"
#include "ObjectStore/S3Store/S3Store.h"
#include "ResumableTestSupport.h"
#include "ThrownBy.h"
#include "unit/KelsumInit/FreedMemoryWatch.h"
#include "unit/KelsumInit/InitFlowFixture.h"
#include "unit/KelsumInit/KelsumStore.h"
#include "unit/KelsumInit/ResumableCall.h"
#include "unit/KelsumInit/S3PeerSupport.h"

namespace config_test {
namespace {

using ::testing::HasSubstr;

class TypedCallsTest : public InitFlowFixture {
 protected:
  /// Runs `call` on this thread and then inside a resumable actor.
  /// `call` leaves traces to its caller: a resumable actor may resume on
  /// another thread, where a trace it pushed is not.
  void OnBothPaths(const std::function<void()>& call) {
    {
      SCOPED_TRACE("plain thread");
      call();
    }
    SCOPED_TRACE("resumable actor");
    if (caller_ == nullptr) {
      caller_ = system_.CreateActorOf(system_.GetDispatcher(), "InitCaller", resumable_test::BuildResumable());
    }
    CallInResumable<void>(caller_, call);
  }

  ActorRef MemStore() {
    FileSystemInitHelper::ApplyInitParams(manager_, {{"objectStore", "ram"}, {"bucketName", "typed-calls"}},
                                          KelsumVersion::V10, {});
    return BuildKelsumStore(system_, "MemStore", manager_);
  }

  ActorRef S3StoreWith(const std::string& secret, const std::string& name) {
    const ObjectStoreProviderConfig config = S3PeerStoreConfig(secret);
    return system_.CreateActorOf(system_.GetDispatcher(), name, [config] {
      return new S3Store(config, ObjectStoreConcurrency{1, 1}, StorageClass::Standard, std::nullopt);
    });
  }

  ActorRef caller_;
};

TEST_F(TypedCallsTest, ResultsAndFailuresReachTheCallerOnBothPaths) {
  MakeClient(KelsumVersion::V10);
  const ActorRef store = MemStore();
  OnBothPaths([&] {
    // A failure keeps its type and message.
    EXPECT_EQ(ThrownBy<ObjectNotFoundException>([&] {
                SyncCall(0, store, &ObjectStore::HeadObject, std::string("typed-calls"), std::string("no-such-key"));
              }).thrown,
              true);
    EXPECT_FALSE(SyncCall(0, store, &ObjectStore::BucketExists, std::string("no-such-bucket"), std::string()));
    // No kelsum-wide value is no failure.
    Config::Setting out;
    EXPECT_FALSE(FileSystemInitHelper::TryGetStoredSetting(manager_, "KelsumConfig", "endpoint", out));
    EXPECT_THAT(ThrownBy<InvalidKeyException>([&] {
                  SyncCall(0, manager_, &ConfigManagerBase::GetTargetSetting, std::string("KelsumConfig"),
                           std::string("noSuchSetting"));
                }).message,
                HasSubstr("Invalid key "));
    // A result computed by the store.
    EXPECT_EQ(FileSystemInitHelper::ChooseBucketName({{"fileSystemName", "typed"}}, store, TestKelsumUuid()),
              BucketNameHelper::ConstructBucketName("typed", boost::uuids::to_string(TestKelsumUuid())));
  });
}

TEST_F(TypedCallsTest, AVoidCallReturnsOnlyOnceTheActorHasFinishedIt) {
  MakeClient(KelsumVersion::V10);
  int round = 0;
  OnBothPaths([&] {
    const std::string prefix = "written-before-return-" + std::to_string(++round);
    FileSystemInitHelper::ApplyInitParams(manager_, {{"fileSystemName", prefix}}, KelsumVersion::V10, {});
    // Read from the store's own memory, not through any actor.
    EXPECT_THAT(StoreBytes(), HasSubstr(prefix));
  });
}

TEST_F(TypedCallsTest, AnAccessErrorIsThrownNotTakenForAMissingBucket) {
  ASSERT_TRUE(S3Peer().Ready());
  MakeClient(KelsumVersion::V10);
  const ActorRef good = S3StoreWith(S3rverPeer::kSecretKey, "GoodStore");
  const ActorRef wrong = S3StoreWith("a-secret-the-server-does-not-know", "WrongStore");
  const std::string bucket = "typed-" + std::to_string(::getpid());
  OnBothPaths([&] {
    EXPECT_FALSE(SyncCall(0, good, &ObjectStore::BucketExists, bucket, std::string()));
    EXPECT_THROW(SyncCall(0, wrong, &ObjectStore::BucketExists, bucket, std::string()), ObjectStoreException);
  });
}

TEST_F(TypedCallsTest, ThePasswordOfTheRootLoginNeverSitsInPlainMemory) {
  // The watch finds a plain copy: the control, a key name that travels as a
  // plain string and comes back inside the failure's text.
  MakeNewKelsum(KelsumVersion::V6);
  {
    const freed_memory::Watch watch("Plain-Control-Text-Of-The-Watch-31");
    try {
      SyncCall(0, manager_, &ConfigManagerBase::GetTargetSetting, std::string("KelsumConfig"),
               std::string("Plain-Control-Text-Of-The-Watch-31"));
    } catch (const InvalidKeyException&) {
    }
    EXPECT_GT(watch.Found(), 0u);
  }
  struct Case {
    const char* password;  // short ones live inside the string object itself
    const char* name;
  };
  int round = 0;
  for (const Case& entry :
       std::vector<Case>{{"Long-Admin-Pass-Of-The-Watch-4711", "long"}, {"Sh0rt-Pw#9", "short"}}) {
    SCOPED_TRACE(entry.name);
    OnBothPaths([&] {
      if (++round > 1) {
        // One root login per kelsum.
        StopKelsum();
        MakeNewKelsum(KelsumVersion::V6);
      }
      FileSystemInitParams params;
      params["password"] = entry.password;
      {
        const freed_memory::Watch watch(entry.password);
        const Auth::V6::CreatedLogin login = FileSystemInitHelper::CreateRootLogin(session_, params);
        EXPECT_NE(login.crypto, nullptr);
        EXPECT_EQ(params.count("password"), 0u);
        EXPECT_EQ(watch.Found(), 0u);
      }
    });
  }
}

}  // namespace
}  // namespace config_test
