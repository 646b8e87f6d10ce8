// The kelsum client brought up against the hub for tests and the web service
// for tests: the member's link credentials log the client in to the hub, the
// metadata side comes up in its order with its progress stages, and a start
// that fails (an uninitialised kelsum, refused credentials, a hub that
// refuses the version question, a user without a share) takes down what it
// built and reaches the caller with its error; the client starts again
// afterwards.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ClientFixture.h"
#include "LogCapture.h"
#include "MissingPrerequisite.h"

namespace {

using namespace kelsum_client_test;
using StartTest = ClientFixture;

TEST_F(StartTest, AnUninitialisedKelsumBringsTheMetadataSideUpInOrderAndStopsTheDataSide) {
  const Thrown thrown = ThrownBy<InvalidStateException>([&] { client_->Start(Credentials(), {}); });
  EXPECT_EQ(thrown.message, "The kelsum is not initialized!");
  const std::vector<std::string> started = progress_.Take();
  ASSERT_GE(started.size(), 3u);
  EXPECT_EQ(started[0], "+ Starting the metadata services...");
  EXPECT_EQ(started[1], "+ Starting the data services...");
  EXPECT_EQ(started[2], "- Stopping the data services...");
  // The metadata side stays up (the data side's stop has stopped the
  // heartbeat), its key store is there and the format is known.
  EXPECT_EQ(client_->GetServiceState(), kNotConnected);
  EXPECT_EQ(client_->GetKelsumVersionInfo().formatVersion, KelsumVersion::V3);
  EXPECT_EQ(client_->GetKelsumInfo().id, link_.kelsumId);
  EXPECT_NE(client_->GetComponents().keyStore, nullptr);

  client_->Stop();
  const std::vector<std::string> stopped = progress_.Take();
  EXPECT_NE(std::find(stopped.begin(), stopped.end(), "- Stopping the metadata services..."), stopped.end());
  EXPECT_NE(std::find(stopped.begin(), stopped.end(), "- Stopping the key stores..."), stopped.end());
  EXPECT_EQ(Running(), std::vector<std::string>());
  EXPECT_EQ(client_->GetServiceState(), kDeactivated);

  // And it comes up again.
  StartRefused();
}

TEST_F(StartTest, AFailedMetadataStepTakesDownWhatWasBuiltAndTheClientStartsAgain) {
  // A hub that refuses the kelsum token: the login fails as a credentials
  // error.
  Auth::UserCredentials refused = Credentials();
  refused.crypto.token = SecureString("not a token");
  EXPECT_TRUE(ThrownBy<WrongCredentialsException>([&] { client_->Start(refused, {}); }).thrown);
  EXPECT_EQ(Running(), std::vector<std::string>());

  // Without credentials the client goes on without a hub login, and the
  // hub refuses the key-stack question of a client without a session.
  Auth::UserCredentials none;
  EXPECT_EQ(ThrownBy<UnauthorizedException>([&] { client_->Start(none, {}); }).message, "Invalid session");
  EXPECT_EQ(Running(), std::vector<std::string>());

  // A snapshot that does not exist.
  FileSystemModeParam snapshot;
  snapshot.mode = 1;
  snapshot.snapshotId = 12;
  const Thrown missing = ThrownBy<InvalidArgumentException>([&] { client_->Start(Credentials(), snapshot); });
  EXPECT_EQ(missing.message, "Snapshot with ID 12 does not exist");
  EXPECT_EQ(Running(), std::vector<std::string>());

  StartRefused();
}

TEST_F(StartTest, AFailedDataStepStopsEveryDataServiceAndLeavesTheMetadataSideUp) {
  S3rverPeer s3(ORVIK_S3RVER_LAUNCHER, {"projects"});
  if (!s3.Ready()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
  }
  StartRefused();
  InitialiseKelsum(s3, "projects");
  client_->Stop();
  progress_.Take();
  // The member holds no share of the kelsum: the file system refuses.
  const Thrown thrown = ThrownBy<NoKelsumPermissionsException>([&] { client_->Start(Credentials(), {}); });
  EXPECT_EQ(thrown.message,
            "You don't have access to this kelsum. Contact your administrator to request permission.");
  const std::vector<std::string> steps = progress_.Take();
  for (const char* expected :
       {"- Stopping the data services...", "- Closing active file locks...", "- Stopping the file pinning...",
        "- Stopping the auditor...", "- Stopping the file system...", "- Stopping the file locking",
        "- Stopping the time sync", "- Stopping the block stores...", "- Stopping the data cache...",
        "- Stopping the log store...", "- Stopping the object store..."}) {
    EXPECT_NE(std::find(steps.begin(), steps.end(), expected), steps.end()) << expected;
  }
  const std::vector<std::string> running = Running();
  for (const char* stage :
       {"UserSessionActor", "KeyRangeLockingProxy", "RemoteCacheActor", "ObjectStore", "ObjectScheduler", "LogStore",
        "DataCache", "CryptoStore", "Compressor", "FileStore", "FileLockingClient"}) {
    EXPECT_EQ(std::count(running.begin(), running.end(), stage), 0) << stage;
  }
  EXPECT_EQ(std::count(running.begin(), running.end(), "GlobalKeystore"), 1);
  client_->Stop();
  EXPECT_EQ(Running(), std::vector<std::string>());
}

TEST_F(StartTest, AStopStepThatFailsDoesNotKeepTheLaterOnesFromRunningAndReachesTheCaller) {
  S3rverPeer s3(ORVIK_S3RVER_LAUNCHER, {"projects"});
  if (!s3.Ready()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
  }
  StartRefused();
  InitialiseKelsum(s3, "projects");
  client_->Stop();
  // The data side's stop after the refused file system fails at its first
  // step; every stage is stopped all the same, and the caller hears of it.
  failAt_ = "Stopping the file pinning...";
  const Thrown thrown = ThrownBy<InvalidStateException>([&] { client_->Start(Credentials(), {}); });
  EXPECT_EQ(thrown.message, "The progress report failed");
  const std::vector<std::string> running = Running();
  for (const char* stage : {"UserSessionActor", "ObjectStore", "ObjectScheduler", "LogStore", "DataCache",
                            "CryptoStore", "Compressor", "FileStore", "FileLockingClient"}) {
    EXPECT_EQ(std::count(running.begin(), running.end(), stage), 0) << stage;
  }
  failAt_.clear();
  client_->Stop();
  EXPECT_EQ(Running(), std::vector<std::string>());
}

TEST_F(StartTest, TheDestructorStopsEverythingAndLogsAFailedStop) {
  EXPECT_TRUE(ThrownBy<InvalidStateException>([&] { client_->Start(Credentials(), {}); }).thrown);
  failAt_ = "Stopping the data services...";
  LogCapture log("FileSystemClient");
  client_.reset();
  EXPECT_EQ(log.Count("Failed to stop kelsum client: "), 1);
  EXPECT_EQ(Running(), std::vector<std::string>());
}

}  // namespace
