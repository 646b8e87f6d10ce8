// A kelsum client on the hub over its transport: it comes online (its
// session tells the heartbeat observers the hub is there), a pinned file's
// preload runs to its end, and a second node in a directory of its own
// starts the kelsum the first initialised, and each syncs in the file the
// other wrote.
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ClientFixture.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystem/Interface/FileSystem.h"
#include "FileSystem/Interface/Pinning.h"

namespace {

using namespace kelsum_client_test;
using namespace std::chrono_literals;

constexpr char kOnline[] = "Server connection set to:";

void WriteFile(FileSystemAspects& files, const boost::filesystem::path& path, const std::string& text) {
  const FileHandle handle = files.Create(path, {});
  files.Write(FileContext{handle.linkId, handle.fileId, handle.snapshotId}, MemRange(text.data(), text.size()), 0);
  files.Close(handle);
}

class OnlineTest : public ClientFixture {
 protected:
  /// The kelsum initialised on the first node, whose member holds the share
  /// of the root; the first node stopped.
  bool InitialisedOnFirstNode() {
    if (!s3_.Ready()) {
      return false;
    }
    EXPECT_TRUE(ThrownBy<InvalidStateException>([&] { client_->Start(Credentials(), {}); }).thrown);
    InitialiseKelsum(s3_, "projects");
    GrantRootShare();
    client_->Stop();
    return true;
  }

  /// A second machine: its own actor system and transport to the hub, its
  /// own client directory.
  std::unique_ptr<FileSystemClient> SecondNode() {
    secondPeer_ = std::make_unique<TestHub::HubClient>(hub_->CaPem(), link_.kelsumId, hub_->Port());
    const boost::filesystem::path dir = dir_.Path() / "second";
    boost::filesystem::create_directories(dir);
    std::ofstream((dir / "localSettings.json").string()) << R"({"_settingsVer" : 1, "settings" : {}})";
    FileSystemClientSettings settings = Settings();
    settings.actorSystem = &secondPeer_->System();
    settings.transport = &secondPeer_->Transport();
    settings.clientDir = dir;
    return std::make_unique<FileSystemClient>(settings);
  }

  ~OnlineTest() override {
    second_.reset();
    secondPeer_.reset();
  }

  S3rverPeer s3_{ORVIK_S3RVER_LAUNCHER, {"projects"}};
  std::unique_ptr<TestHub::HubClient> secondPeer_;
  std::unique_ptr<FileSystemClient> second_;
};

TEST_F(OnlineTest, AStartedClientGoesOnlineFetchesAPinnedFileAndStartsAgainAfterAStop) {
  if (!InitialisedOnFirstNode()) {
    GTEST_SKIP() << "the S3 server is not installed (./dev deps)";
  }
  for (int round = 0; round < 2; ++round) {
    LogCapture session("ServerSession");
    LogCapture preloads("Preloader");
    client_->Start(Credentials(), {});
    ASSERT_TRUE(session.WaitFor(kOnline, 30s)) << "round " << round;
    EXPECT_EQ(client_->GetServiceState(), 0);
    FileSystemAspects& files = *client_->GetFileSystemAspects();
    const std::string name = "round" + std::to_string(round);
    WriteFile(files, "/" + name, "written online");
    files.FlushAll();
    // Offline, the preload would wait for the hub for ever.
    files.Pin("/" + name);
    EXPECT_TRUE(preloads.WaitFor("Preloading " + name + " completed.", 30s)) << preloads.Joined();
    EXPECT_EQ(preloads.Count("Offline mode detected"), 0);
    client_->Stop();
    EXPECT_EQ(Running(), std::vector<std::string>());
  }
}

TEST_F(OnlineTest, AFreshNodeStartsTheKelsumAnotherInitialisedAndEachSyncsTheOthersFiles) {
  if (!InitialisedOnFirstNode()) {
    GTEST_SKIP() << "the S3 server is not installed (./dev deps)";
  }
  {
    LogCapture session("ServerSession");
    client_->Start(Credentials(), {});
    ASSERT_TRUE(session.WaitFor(kOnline, 30s));
    FileSystemAspects& files = *client_->GetFileSystemAspects();
    files.Close(files.CreateDir("/shared"));
    WriteFile(files, "/shared/first.txt", "written on the first node");
    files.FlushAll();
    // The metadata, the kelsum's settings among it, goes to the hub.
    CallExternal(0, client_->GetComponents().synchronizer, &SynchronizerControl::Synchronize);
    client_->Stop();
  }

  // A fresh node reads the kelsum's settings from the hub, and the first
  // node's files with them.
  second_ = SecondNode();
  LogCapture session("ServerSession");
  second_->Start(Credentials(), {});
  ASSERT_TRUE(session.WaitFor(kOnline, 30s));
  EXPECT_EQ(second_->GetKelsumInfo().bucketName, "projects");
  FileSystemAspects& files = *second_->GetFileSystemAspects();
  EXPECT_TRUE(files.FileExists("/shared/first.txt"));
  WriteFile(files, "/from-second.txt", "written on the second node");
  files.FlushAll();
  CallExternal(0, second_->GetComponents().synchronizer, &SynchronizerControl::Synchronize);
  second_->Stop();

  // The first node syncs the second node's change in.
  client_->Start(Credentials(), {});
  CallExternal(0, client_->GetComponents().synchronizer, &SynchronizerControl::Synchronize);
  EXPECT_TRUE(client_->GetFileSystemAspects()->FileExists("/from-second.txt"));
  client_->Stop();

  second_->Start(Credentials(), {});
  EXPECT_TRUE(second_->GetFileSystemAspects()->FileExists("/shared/first.txt"));
  EXPECT_TRUE(second_->GetFileSystemAspects()->FileExists("/from-second.txt"));
  second_->Stop();
  EXPECT_EQ(Running(), std::vector<std::string>());
}

}  // namespace
