// The main road of a kelsum client: an initialised kelsum whose member holds
// the share of the root starts whole (the data side's stages with it), a
// file written through the facade reads back, also after the client stopped
// and started again, and the stop leaves no actor of the client behind; pins
// made through the facade, and an unpin, are there again after a restart;
// an unmount warns of the reads and writes still under way.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <Poco/Environment.h>

#include "ClientFixture.h"
#include "Common/Buffers/MutableBuffer.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "Common/FileSystem/FsUtils.h"
#include "FileSystem/Interface/FileSystem.h"
#include "FileSystem/Interface/Pinning.h"
#include "Common/BasicTypes/ExecutableVersion.h"
#include "Telemetry/V6/TelemetryClientBase.h"
#include "Telemetry/V6/TelemetryRecords.h"
#include "Common/Logging/LogLevel.h"
#include "Common/Tuple/ConstTuple.h"
#include "DevSupport/DebugPointManager.h"
#include "MissingPrerequisite.h"
#include "ScopedDebugPoints.h"
#include "TestDeadline.h"

namespace {

using namespace kelsum_client_test;
using FilesTest = ClientFixture;
using Path = boost::filesystem::path;

TEST_F(FilesTest, AFileWrittenThroughTheFacadeReadsBackAcrossARestart) {
  S3rverPeer s3(ORVIK_S3RVER_LAUNCHER, {"projects"});
  if (!s3.Ready()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
  }
  PrepareKelsum(s3);
  progress_.Take();

  client_->Start(Credentials(), {});
  const std::vector<std::string> started = progress_.Take();
  EXPECT_EQ(started.back(), "+ Starting the metadata synchronization...");
  ASSERT_NE(client_->GetFileSystemAspects(), nullptr);
  EXPECT_EQ(client_->GetObjectStoreState(), kConnected);
  EXPECT_EQ(client_->GetShares().size(), 1u);
  EXPECT_EQ(client_->GetLoggedInUser()->name, test_support::IdentityLoginChain::kEmail);
  const KelsumInfo info = client_->GetKelsumInfo();
  EXPECT_EQ(info.objectStoreType, "s3");
  EXPECT_EQ(info.bucketName, "projects");
  EXPECT_EQ(info.fileSizeLimit, uint64_t{262144} << 31);
  // What the status shows of the kelsum's web service and of its store's
  // compression comes from the actors that serve them.
  EXPECT_EQ(info.webServiceUrl, web_.ServiceUrl());
  EXPECT_EQ(info.workspaceId, workspaceId_);
  EXPECT_EQ(info.objectStoreEndpoint, s3.Endpoint());
  EXPECT_TRUE(info.compressionEnabled);
  EXPECT_FALSE(info.compressor.empty());
  const ClientComponents components = client_->GetComponents();
  // The node is listed under the host's name (no "system.nodeName" is set
  // here), as lock holders show it to the other nodes, once its records
  // are at the hub.
  CallExternal(0, components.synchronizer, &SynchronizerControl::Synchronize);
  const std::vector<V6::TelemetryRecord> named =
      CallExternal(0, components.telemetryClient, &V6::TelemetryClientBase::GetRecords,
                   std::vector<V6::TelemetryKey>{{"MachineName", client_->GetNodeInfo().nodeIndex}});
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(ConstTuple(named.front().value.GetRange()).Get(0).TextAsString(), Poco::Environment::nodeName());
  EXPECT_FALSE(Poco::Environment::nodeName().empty());
  // The connection's records describe the machine and the process; the
  // login record carries them all as one JSON text.
  const auto record = [&](const std::string& name) {
    const std::vector<V6::TelemetryRecord> found =
        CallExternal(0, components.telemetryClient, &V6::TelemetryClientBase::GetRecords,
                     std::vector<V6::TelemetryKey>{{name, client_->GetNodeInfo().nodeIndex}});
    return found.size() == 1 ? ConstTuple(found.front().value.GetRange()).Get(0).TextAsString() : "(none)";
  };
  EXPECT_EQ(record("Platform"), "Linux");
  EXPECT_EQ(record("ApplicationMode"), "daemon");
  EXPECT_EQ(record("Application"), "OrvikDaemon");
  EXPECT_EQ(record("DaemonInstance"), "0");
  EXPECT_EQ(record("HashedMachineId").size(), 47u);
  const std::string ownVersion = std::to_string(CurrentExecutableVersion.version.Major()) + "." +
                                 std::to_string(CurrentExecutableVersion.version.Minor()) + "." +
                                 std::to_string(CurrentExecutableVersion.version.Build());
  EXPECT_EQ(record("ClientVersion"), ownVersion);
  EXPECT_NE(record("OsName"), "(none)");
  EXPECT_NE(record("ClientStartTime").find("ms"), std::string::npos);
  const std::string login = record("LogIn");
  for (const char* member : {"\"Platform\":\"Linux\"", "\"ApplicationMode\":\"daemon\"",
                             "\"OrvikUser\":", "\"ClientVersion\":", "\"RootDir\":", "\"UTCTime\":"}) {
    EXPECT_NE(login.find(member), std::string::npos) << member << " in " << login;
  }
  EXPECT_EQ(login.find("ResetLocalIndex"), std::string::npos);
  EXPECT_EQ(components.keyStore, components.metaStore);
  for (const ActorRef& stage : {components.fileSystem, components.fileStore, components.compressor,
                                components.cryptoStore, components.dataCache, components.logStore,
                                components.objectScheduler, components.remoteCache, components.preloader}) {
    EXPECT_NE(stage, nullptr);
  }
  FileSystemAspects& files = *client_->GetFileSystemAspects();
  const std::string text = "the first file of the kelsum";
  const FileHandle handle = files.Create("/notes.txt", {});
  files.Write(FileContext{handle.linkId, handle.fileId, handle.snapshotId}, MemRange(text.data(), text.size()), 0);
  files.Close(handle);
  EXPECT_EQ(ReadAll(files, "/notes.txt", text.size()), text);

  client_->Stop();
  EXPECT_EQ(client_->GetFileSystemAspects(), nullptr);
  EXPECT_EQ(Running(), std::vector<std::string>());
  // The stopped client's actors answer nothing: the status asks none.
  const KelsumInfo stopped = client_->GetKelsumInfo();
  EXPECT_EQ(stopped.webServiceUrl, "");
  EXPECT_EQ(stopped.workspaceId, "");
  EXPECT_FALSE(stopped.compressionEnabled);
  // The telemetry actor's last upload, at its stop, carried both events.
  std::string telemetry;
  for (const std::string& body : web_.TelemetryBodies()) {
    telemetry += body;
  }
  EXPECT_NE(telemetry.find("\"KelsumConnected\""), std::string::npos);
  EXPECT_NE(telemetry.find("\"KelsumDisconnected\""), std::string::npos);
  for (const char* property :
       {"architecture", "hypervisorName", "daemonInstance", "applicationMode", "rootLogLevel", "clientStartTime"}) {
    EXPECT_NE(telemetry.find(property), std::string::npos) << property;
  }
  EXPECT_EQ(telemetry.find("machineIdMismatch"), std::string::npos);
  client_->Start(Credentials(), {});
  EXPECT_EQ(ReadAll(*client_->GetFileSystemAspects(), "/notes.txt", text.size()), text);
  client_->Stop();
  EXPECT_EQ(Running(), std::vector<std::string>());
}

TEST_F(FilesTest, PinsMadeThroughTheFacadeSurviveAStopAndStartAndSoDoesAnUnpin) {
  S3rverPeer s3(ORVIK_S3RVER_LAUNCHER, {"projects"});
  if (!s3.Ready()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
  }
  PrepareKelsum(s3);

  client_->Start(Credentials(), {});
  FileSystemAspects& files = *client_->GetFileSystemAspects();
  files.Close(files.CreateDir("/kept"));
  files.Close(files.CreateDir("/dropped"));
  files.Close(files.CreateDir("/plain"));
  const std::string text = "pinned data";
  const FileHandle handle = files.Create("/kept/file", {});
  files.Write(FileContext{handle.linkId, handle.fileId, handle.snapshotId}, MemRange(text.data(), text.size()), 0);
  files.Close(handle);
  files.Pin("/kept");
  files.Pin("/dropped");
  // The roots are known by their links.
  const FileId kept(files.GetEntry("/kept", 0).linkId);
  const FileId dropped(files.GetEntry("/dropped", 0).linkId);
  const auto sorted = [](std::vector<FileId> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  ASSERT_EQ(sorted(files.GetPinnedRootIds()), sorted({kept, dropped}));

  client_->Stop();
  client_->Start(Credentials(), {});
  FileSystemAspects& again = *client_->GetFileSystemAspects();
  EXPECT_EQ(sorted(again.GetPinnedRootIds()), sorted({kept, dropped}));
  EXPECT_TRUE(again.IsPinned("/kept"));
  EXPECT_TRUE(again.IsPinned("/kept/file"));
  EXPECT_TRUE(again.IsPinned("/dropped"));
  EXPECT_FALSE(again.IsPinned("/plain"));
  EXPECT_EQ(ReadAll(again, "/kept/file", text.size()), text);
  again.Unpin("/dropped");

  client_->Stop();
  client_->Start(Credentials(), {});
  FileSystemAspects& third = *client_->GetFileSystemAspects();
  EXPECT_EQ(third.GetPinnedRootIds(), std::vector<FileId>{kept});
  EXPECT_TRUE(third.IsPinned("/kept"));
  EXPECT_FALSE(third.IsPinned("/dropped"));
  std::vector<Path> listed;
  for (const PinnedEntryInfo& info : third.GetPinnedRootsInfo()) {
    listed.push_back(FsUtils::NormalizePath(info.path));
  }
  EXPECT_EQ(listed, std::vector<Path>{Path("kept")});
  client_->Stop();
  EXPECT_EQ(Running(), std::vector<std::string>());
}

// The unmount of a kelsum client warns, through the facade's logger, of
// the reads and writes still under way, with the error's text when it has
// one; with none under way it says nothing.
TEST_F(FilesTest, AnUnmountWhileAReadAndAWriteAreUnderWayWarnsWithTheirCountsAndTheErrorText) {
  S3rverPeer s3(ORVIK_S3RVER_LAUNCHER, {"projects"});
  if (!s3.Ready()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
  }
  PrepareKelsum(s3);
  client_->Start(Credentials(), {});
  FileSystemAspects& files = *client_->GetFileSystemAspects();
  const std::string text = "0123456789";
  FileHandle handle = files.Create("/a.txt", {});
  files.Write(FileContext{handle.linkId, handle.fileId, handle.snapshotId}, MemRange(text.data(), text.size()), 0);
  files.Close(handle);
  handle = files.Open("/a.txt", DesiredAccess::kRead | DesiredAccess::kWrite, {}, false);
  const FileContext context{handle.linkId, handle.fileId, handle.snapshotId};
  LogCapture log("FileSystem");
  client_->Unmount(MountError{5, "gone"});
  client_->Unmount(std::nullopt);
  EXPECT_EQ(log.Count("Unmounting with"), 0) << log.Joined();
  {
    ScopedDebugPoints points({"FileSystemAspects.Hold.READ", "FileSystemAspects.Hold.WRITE"});
    std::thread reader([&] {
      std::string bytes(10, '\0');
      BasicMutableBuffer buffer(bytes.data(), bytes.size());
      files.Read(context, &buffer, 0);
    });
    std::thread writer([&] { files.Write(context, MemRange("x", 1), 0); });
    const auto until = std::chrono::steady_clock::now() + test_support::kDeadline;
    while (files.CopyPerformance().all.outstanding < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    EXPECT_EQ(files.CopyPerformance().all.outstanding, 2u);
    client_->Unmount(MountError{5, "gone"});
    client_->Unmount(std::nullopt);
    DebugPointManager::Instance().GetControl()->ResetCondition("FileSystemAspects.Hold.READ");
    DebugPointManager::Instance().GetControl()->ResetCondition("FileSystemAspects.Hold.WRITE");
    reader.join();
    writer.join();
  }
  EXPECT_EQ(log.Count(static_cast<int>(LogLevel::kWarning),
                      "Unmounting with outstandingReads=1, outstandingWrites=1 message='gone'"),
            1)
      << log.Joined();
  EXPECT_EQ(log.Count(static_cast<int>(LogLevel::kWarning),
                      "Unmounting with outstandingReads=1, outstandingWrites=1 message=''"),
            1)
      << log.Joined();
  files.Close(handle);
  client_->Stop();
  EXPECT_EQ(Running(), std::vector<std::string>());
}

TEST_F(FilesTest, AKelsumOfTheNewestFormatHasNoPrincipalServiceAndRefusesAPasswordChangeAndShares) {
  S3rverPeer s3(ORVIK_S3RVER_LAUNCHER, {"projects"});
  if (!s3.Ready()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
  }
  PrepareKelsum(s3);

  client_->Start(Credentials(), {});
  EXPECT_NE(peer_->System().GetActorRef("UserSessionActor"), nullptr);
  EXPECT_EQ(peer_->System().GetActorRef("PrincipalManagerProxy"), nullptr);
  EXPECT_FALSE(client_->IsPasswordChangeRequired());
  // Refused before the blank password is looked at.
  EXPECT_EQ(ThrownBy<NotImplementedException>([&] {
              client_->ChangePassword(SecureString("old"), SecureString());
            }).message,
            "This operation is not implemented.");
  // The web service keeps this format's shares: the client grants and
  // revokes none, whatever the path.
  const Auth::PrincipalKey someone{"someone", "orvik", Auth::PrincipalType::User};
  EXPECT_EQ(ThrownBy<NotImplementedException>([&] {
              client_->SetShare(someone, "/", Permissions(Permission::Read));
            }).message,
            "Shares are granted through the web service for this kelsum format.");
  EXPECT_EQ(ThrownBy<NotImplementedException>([&] { client_->RemoveShare(someone, "/"); }).message,
            "Shares are revoked through the web service for this kelsum format.");
  EXPECT_EQ(client_->GetShares().size(), 1u);
  client_->Stop();
  EXPECT_EQ(Running(), std::vector<std::string>());
}

}  // namespace
