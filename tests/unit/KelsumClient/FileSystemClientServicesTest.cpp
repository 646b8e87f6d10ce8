// The services of a started kelsum client among themselves, on the whole
// chain (the hub for tests, the web service for tests, s3rver): a file
// store stopped after the time-sync actor it deregisters from ends its stop
// at once instead of waiting on the actor that has gone; a changed setting
// of the object scheduler applies while it runs, without a restart.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ClientFixture.h"
#include "LogCapture.h"
#include "Service/TimeSyncService/TimeSyncProxy.h"

namespace {

using namespace std::chrono_literals;
using namespace kelsum_client_test;

class ServicesTest : public ClientFixture {
 protected:
  ServicesTest() {
    client_.reset();
    FileSystemClientSettings settings = Settings();
    settings.timeSyncProxyFactory = [](const ActorRef& service, const ActorRef& heartbeat, const ActorRef& token,
                                       NodeId node) {
      return std::make_unique<TimeSyncProxy>(service, heartbeat, token, node);
    };
    client_ = std::make_unique<FileSystemClient>(settings);
  }

  /// An initialised kelsum whose member holds the root's share, started.
  void StartWhole(const S3rverPeer& s3) {
    EXPECT_TRUE(ThrownBy<InvalidStateException>([&] { client_->Start(Credentials(), {}); }).thrown);
    InitialiseKelsum(s3, "projects");
    GrantRootShare();
    client_->Stop();
    client_->Start(Credentials(), {});
    ASSERT_NE(client_->GetFileSystemAspects(), nullptr);
  }

  ActorRef Actor(const std::string& name) { return peer_->System().GetActorRef(name); }
};

TEST_F(ServicesTest, AFileStoreStoppedAfterTheTimeSyncActorEndsItsStop) {
  S3rverPeer s3(ORVIK_S3RVER_LAUNCHER, {"projects"});
  if (!s3.Ready()) {
    GTEST_SKIP() << "the S3 server is not installed (./dev deps)";
  }
  StartWhole(s3);
  const ActorRef timeSync = Actor("TimeSyncActor");
  const ActorRef fileStore = client_->GetComponents().fileStore;
  ASSERT_NE(timeSync, nullptr);
  ASSERT_NE(fileStore, nullptr);
  peer_->System().StopActor(timeSync, 30s);

  LogCapture log("FileStore");
  std::future<void> stop = std::async(std::launch::async, [&] { peer_->System().StopActor(fileStore, 300s); });
  // Without an answer from the stopped actor the stop would wait out the
  // system's bound and end the process.
  ASSERT_EQ(stop.wait_for(60s), std::future_status::ready) << "the file store's stop waits on the stopped time sync";
  stop.get();
  EXPECT_EQ(Actor("FileStore"), nullptr);
  EXPECT_EQ(log.Count("The time sync has stopped: nothing to deregister from it"), 1);
  EXPECT_EQ(log.Count("failed to stop"), 0);

  // The client's stop then takes down the rest; what it still sends to the
  // stopped file store (the last flush) fails, which it reports once
  // everything has stopped.
  try {
    client_->Stop();
  } catch (const ActorStoppedException&) {
  }
  EXPECT_EQ(Running(), std::vector<std::string>());
}

TEST_F(ServicesTest, AChangedSchedulerSettingAppliesWhileTheSchedulerRuns) {
  S3rverPeer s3(ORVIK_S3RVER_LAUNCHER, {"projects"});
  if (!s3.Ready()) {
    GTEST_SKIP() << "the S3 server is not installed (./dev deps)";
  }
  StartWhole(s3);
  const ActorRef config = client_->GetComponents().configManager;
  LogCapture log("ObjectScheduler");
  CallExternal(0, config, &ConfigManagerBase::SetGlobalConfig,
               Config::SettingList{Config::Setting("ObjectScheduler.MaxDownloadRate", uint64_t{25000000})});
  EXPECT_TRUE(log.WaitFor("Download rate limit set to 25MB"));

  // The retry time too: with a second instead of the minute in force at
  // the start, the scheduler's probe gives up on the lost store well
  // before the bound.
  CallExternal(0, config, &ConfigManagerBase::SetGlobalConfig,
               Config::SettingList{Config::Setting("ObjectScheduler.RetryTimeout", uint32_t{1})});
  s3.Stop();
  EXPECT_TRUE(log.WaitFor("Connection to ObjectStore lost.", 40s));
  ASSERT_TRUE(s3.Start());
  EXPECT_TRUE(log.WaitFor("Connection to ObjectStore established.", 120s));

  client_->Stop();
  EXPECT_EQ(Running(), std::vector<std::string>());
}

}  // namespace
