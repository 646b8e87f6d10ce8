// The kelsum client brought up against the hub for tests and the web service
// for tests: the member's link credentials log the client in to the hub, the
// metadata side comes up in its order with its progress stages, and a start
// that fails (an uninitialised kelsum, refused credentials, a hub that
// refuses the version question, a user without a share) takes down what it
// built and reaches the caller with its error; the client starts again
// afterwards.
#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Client/Kelsum/FileSystemClient.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "ConfigManager/Client/ClientConfigManager.h"
#include "ConfigManager/ConfigManager.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "FileSystem/Actor/FileSystemActor.h"
#include "FileSystem/Client/KelsumStartupGuard.h"
#include "HubClient.h"
#include "LogCapture.h"
#include "IdentityLoginChain.h"
#include "S3rverPeer.h"
#include "Service/ServiceBase/ServiceMessages.h"
#include "Telemetry/TelemetryActor.h"
#include "TempDir.h"
#include "TestHub.h"
#include "TestWebService.h"
#include "ThrownBy.h"

namespace {

using Stage = FileSystemClientBase::Stage;

/// What the client reported, in order.
class ProgressLog {
 public:
  void Add(Stage stage, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back((stage == Stage::Starting ? "+ " : "- ") + text);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

/// The actors of one kelsum client, by the names it gives them.
const std::vector<std::string>& ClientActorNames() {
  static const std::vector<std::string> names{"WebServiceFetcherActor",
                                              "WebServiceClientActor",
                                              "IdServiceActor",
                                              "SessionProxy",
                                              "AuthProxy",
                                              "ServerSession",
                                              "RemoteAtomicCounter",
                                              "RemoteEpochService",
                                              "SnapshotProxy",
                                              "GlobalKeystore",
                                              "RemoteKeystore",
                                              "ClientWebServiceHeaders",
                                              "TelemetryActor",
                                              "ClientConfigManager",
                                              "TelemetryClient",
                                              "UserSessionActor",
                                              "KeyRangeLockingProxy",
                                              "RemoteCacheActor",
                                              "ObjectStore",
                                              "ObjectScheduler",
                                              "LogStore",
                                              "DataCache",
                                              "CryptoStore",
                                              "Compressor",
                                              "FileStore",
                                              "FileLockingClient",
                                              "FileSystem",
                                              "Auditor",
                                              "Preloader"};
  return names;
}

class StartTest : public ::testing::Test {
 protected:
  StartTest() {
    // The hub shares the process, which runs the newest format's wide key
    // stack from the start.
    CurrentKeyStackVersion().store(KeyStackV3);
    {
      ActorSystem system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2));
      test_support::IdentityLoginChain member(web_, nullptr);
      member.Start(system, "Link");
      link_ = member.Credentials();
      // The client checks no token signature: it names the service it links
      // through, as the daemon's link request does.
      link_.webServiceUrl = web_.ServiceUrl();
      member.Stop();
    }
    TestHub::HubOptions options;
    options.stateDirectory = dir_.Path() / "hub";
    options.kelsums = {link_.kelsumId};
    options.announcedKeyStackVersion = KeyStackV3;
    hub_ = std::make_unique<TestHub::Hub>(options);
    peer_ = std::make_unique<TestHub::HubClient>(hub_->CaPem(), link_.kelsumId, hub_->Port());
    client_ = std::make_unique<FileSystemClient>(Settings());
  }

  ~StartTest() override {
    client_.reset();
    peer_.reset();
    hub_.reset();
  }

  FileSystemClientSettings Settings() {
    boost::filesystem::create_directories(ClientDir());
    // The client's local settings file, as the link leaves it.
    std::ofstream((ClientDir() / "localSettings.json").string()) << R"({"_settingsVer" : 1, "settings" : {}})";
    FileSystemClientSettings settings;
    settings.actorSystem = &peer_->System();
    settings.clientDir = ClientDir();
    settings.kelsumId = boost::uuids::string_generator()(link_.kelsumId);
    settings.fileSystemName = "Projects";
    settings.remoteHub = 1;
    settings.progressCallback = [this](Stage stage, const std::string& text) {
      if (text == failAt_) {
        ORVIK_THROW(InvalidStateException("The progress report failed"));
      }
      progress_.Add(stage, text);
    };
    settings.startupGuardFactory = [](const boost::filesystem::path& dir, const V6::TelemetryRecords&) {
      return std::make_unique<KelsumStartupGuard>(dir);
    };
    settings.configManagerFactory = [](Config::ConfigManagerParams params) {
      return new Config::ClientConfigManager(std::move(params));
    };
    settings.telemetryActorFactory = [](const TelemetryActorParams& params) { return new TelemetryActor(params); };
    settings.fileSystemActorBuilder = [](const FileSystemContext& context, const FileStoreFactory&,
                                         const FileSystemParams& params, const ShareAccessList& shares) {
      return new FileSystemActor(context, params, shares, {});
    };
    return settings;
  }

  boost::filesystem::path ClientDir() const { return dir_.Path() / "client"; }

  Auth::UserCredentials Credentials() const {
    Auth::UserCredentials credentials;
    credentials.name = test_support::IdentityLoginChain::kEmail;
    credentials.crypto = link_;
    return credentials;
  }

  /// The client's actors still registered.
  std::vector<std::string> Running() {
    std::vector<std::string> running;
    for (const std::string& name : ClientActorNames()) {
      if (peer_->System().GetActorRef(name) != nullptr) {
        running.push_back(name);
      }
    }
    return running;
  }

  /// Stores what an initialised kelsum holds, through the running client's
  /// configuration manager.
  void InitialiseKelsum(const S3rverPeer& s3, const std::string& bucket) {
    const ActorRef config = client_->GetComponents().configManager;
    CallExternal(0, config, &ConfigManagerBase::SetGlobalConfig,
                 Config::SettingList{Config::Setting("KelsumInit.kelsumVersion", uint32_t{11}),
                                     Config::Setting("KelsumConfig.objectStore", std::string("s3")),
                                     Config::Setting("KelsumConfig.bucketName", bucket),
                                     Config::Setting("KelsumConfig.provider", std::string("aws")),
                                     Config::Setting("KelsumConfig.region", std::string("us-east-1")),
                                     Config::Setting("KelsumConfig.endpoint", s3.Endpoint()),
                                     Config::Setting("KelsumConfig.protocol", std::string("http"))});
  }

  // The client's identity service keeps tokens on the machine's clocks, as
  // the web service and the hub do here.
  TestWeb::WebService web_{TestWeb::Options{}};
  TempDir dir_;
  Auth::CryptoCredentials link_;
  std::unique_ptr<TestHub::Hub> hub_;
  std::unique_ptr<TestHub::HubClient> peer_;
  ProgressLog progress_;
  std::string failAt_;
  std::unique_ptr<FileSystemClient> client_;
};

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
  EXPECT_TRUE(ThrownBy<InvalidStateException>([&] { client_->Start(Credentials(), {}); }).thrown);
  EXPECT_EQ(client_->GetServiceState(), kNotConnected);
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

  EXPECT_TRUE(ThrownBy<InvalidStateException>([&] { client_->Start(Credentials(), {}); }).thrown);
  EXPECT_EQ(client_->GetServiceState(), kNotConnected);
}

TEST_F(StartTest, AFailedDataStepStopsEveryDataServiceAndLeavesTheMetadataSideUp) {
  S3rverPeer s3(ORVIK_S3RVER_LAUNCHER, {"projects"});
  if (!s3.Ready()) {
    GTEST_SKIP() << "the S3 server is not installed (./dev deps)";
  }
  EXPECT_TRUE(ThrownBy<InvalidStateException>([&] { client_->Start(Credentials(), {}); }).thrown);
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
    GTEST_SKIP() << "the S3 server is not installed (./dev deps)";
  }
  EXPECT_TRUE(ThrownBy<InvalidStateException>([&] { client_->Start(Credentials(), {}); }).thrown);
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

}  // namespace
