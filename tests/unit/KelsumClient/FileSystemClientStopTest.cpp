// A stop out of the usual order, on the whole chain (the hub for tests, the
// web service for tests, s3rver): the file store stopped after the
// time-sync actor it deregisters from ends at once instead of waiting on
// the actor that has gone.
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

class StopTest : public ClientFixture {
 protected:
  StopTest() {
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

TEST_F(StopTest, AFileStoreStoppedAfterTheTimeSyncActorEndsItsStop) {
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

}  // namespace
