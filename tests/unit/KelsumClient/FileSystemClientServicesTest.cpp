// The services of a started kelsum client among themselves, on the whole
// chain (the hub for tests, the web service for tests, s3rver): a file
// store stopped after the time-sync actor it deregisters from ends its stop
// at once instead of waiting on the actor that has gone, and so does every
// service stopped after the metadata store it deregisters from; a changed
// setting of the object scheduler applies while it runs, without a restart.
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ClientFixture.h"
#include "Actors/Message.h"
#include "LogCapture.h"
#include "Service/TimeSyncService/TimeSyncProxy.h"
#include "TestDeadline.h"
#include "MissingPrerequisite.h"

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
    PrepareKelsum(s3);
    client_->Start(Credentials(), {});
    ASSERT_NE(client_->GetFileSystemAspects(), nullptr);
  }

  ActorRef Actor(const std::string& name) { return peer_->System().GetActorRef(name); }
};

TEST_F(ServicesTest, AFileStoreStoppedAfterTheTimeSyncActorEndsItsStop) {
  S3rverPeer s3(ORVIK_S3RVER_LAUNCHER, {"projects"});
  if (!s3.Ready()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
  }
  StartWhole(s3);
  const ActorRef timeSync = Actor("TimeSyncActor");
  const ActorRef fileStore = client_->GetComponents().fileStore;
  ASSERT_NE(timeSync, nullptr);
  ASSERT_NE(fileStore, nullptr);
  peer_->System().StopActor(timeSync, test_support::kDeadline);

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

TEST_F(ServicesTest, TheServicesStoppedAfterTheMetadataStoreEndTheirStops) {
  S3rverPeer s3(ORVIK_S3RVER_LAUNCHER, {"projects"});
  if (!s3.Ready()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
  }
  StartWhole(s3);
  const ActorRef metaStore = client_->GetComponents().metaStore;
  ASSERT_NE(metaStore, nullptr);
  // Each service that deregisters from the metadata store in its stop, and
  // the logger it reports through.
  const std::vector<std::pair<std::string, std::string>> services{{"FileSystem", "FileSystem"},
                                                                  {"FileStore", "FileStore"},
                                                                  {"LogStore", "LogStore"},
                                                                  {"ClientConfigManager", "ConfigManager"}};
  std::vector<ActorRef> actors;
  std::vector<std::unique_ptr<LogCapture>> logs;
  for (const auto& [name, logger] : services) {
    actors.push_back(Actor(name));
    ASSERT_NE(actors.back(), nullptr) << name;
    logs.push_back(std::make_unique<LogCapture>(logger));
  }
  peer_->System().StopActor(metaStore, test_support::kDeadline);
  ASSERT_EQ(Actor("GlobalKeystore"), nullptr);

  for (std::size_t i = 0; i < services.size(); ++i) {
    const std::string& name = services[i].first;
    actors[i]->Tell(std::make_unique<StopMessage>(0), nullptr);
    // A stop that failed on the stopped store's answer would never end: the
    // actor would leave the registry only when the process does.
    ASSERT_TRUE(peer_->System().WaitForActorStopped(actors[i], test_support::kDeadline))
        << name << " still stopping";
    EXPECT_EQ(logs[i]->Count("The metadata store has stopped: nothing to deregister from it"), 1)
        << name << ": " << logs[i]->Joined();
  }

  // The client's own stop then takes down the rest and reports what failed
  // on the services that had gone.
  try {
    client_->Stop();
  } catch (const std::exception&) {
  }
  EXPECT_EQ(Running(), std::vector<std::string>());
}

TEST_F(ServicesTest, AChangedSchedulerSettingAppliesWhileTheSchedulerRuns) {
  S3rverPeer s3(ORVIK_S3RVER_LAUNCHER, {"projects"});
  if (!s3.Ready()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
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
