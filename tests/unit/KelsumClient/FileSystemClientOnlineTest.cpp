// A kelsum client on the hub over its transport: it comes online (its
// session tells the heartbeat observers the hub is there), a pinned file's
// preload runs to its end, and a second node in a directory of its own
// starts the kelsum the first initialised, and each reads the file the
// other wrote: one flushed before its writer stopped, one its writer's
// cache kept over the stop and uploaded at the writer's next start.
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ClientFixture.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystem/Interface/FileSystem.h"
#include "FileSystem/Interface/Pinning.h"
#include "TestDeadline.h"
#include "MissingPrerequisite.h"

namespace {

using namespace kelsum_client_test;
using namespace std::chrono_literals;

constexpr char kOnline[] = "Server connection set to:";

/// Returns once the file's written blocks are in the object store.
void FlushFile(FileSystemAspects& files, const boost::filesystem::path& path) {
  const FileHandle handle = files.Open(path, DesiredAccess::kRead, {}, false);
  files.Flush(handle);
  files.Close(handle);
}

/// One exchange of the client's metadata with the hub.
void Synchronize(FileSystemClient& client) {
  CallExternal(0, client.GetComponents().synchronizer, &SynchronizerControl::Synchronize);
}

class OnlineTest : public ClientFixture {
 protected:
  /// The kelsum initialised on the first node, whose member holds the share
  /// of the root; the first node stopped.
  bool InitialisedOnFirstNode() {
    if (!s3_.Ready()) {
      return false;
    }
    PrepareKelsum(s3_);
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
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
  }
  for (int round = 0; round < 2; ++round) {
    LogCapture session("ServerSession");
    LogCapture preloads("Preloader");
    client_->Start(Credentials(), {});
    ASSERT_TRUE(session.WaitFor(kOnline, test_support::kDeadline)) << "round " << round;
    EXPECT_EQ(client_->GetServiceState(), 0);
    FileSystemAspects& files = *client_->GetFileSystemAspects();
    const std::string name = "round" + std::to_string(round);
    WriteFile(files, "/" + name, "written online");
    files.FlushAll();
    // Offline, the preload would wait for the hub for ever.
    files.Pin("/" + name);
    EXPECT_TRUE(preloads.WaitFor("Preloading " + name + " completed.", test_support::kDeadline))
        << preloads.Joined();
    EXPECT_EQ(preloads.Count("Offline mode detected"), 0);
    client_->Stop();
    EXPECT_EQ(Running(), std::vector<std::string>());
  }
}

TEST_F(OnlineTest, AFreshNodeStartsTheKelsumAnotherInitialisedAndEachReadsTheOthersFiles) {
  if (!InitialisedOnFirstNode()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
  }
  const std::string first = "written on the first node";
  const std::string second = "written on the second node";
  {
    LogCapture session("ServerSession");
    client_->Start(Credentials(), {});
    ASSERT_TRUE(session.WaitFor(kOnline, test_support::kDeadline));
    FileSystemAspects& files = *client_->GetFileSystemAspects();
    files.Close(files.CreateDir("/shared"));
    WriteFile(files, "/shared/first.txt", first);
    // Made here for the second node to write: its own make of a name would
    // take the root's lock, and a node that holds a lock at its stop pushes
    // all it has first.
    WriteFile(files, "/from-second.txt", "");
    // Flushed, the file's blocks are in the object store and its size in
    // the metadata, which goes to the hub with the kelsum's settings.
    FlushFile(files, "/shared/first.txt");
    Synchronize(*client_);
    client_->Stop();
  }

  // A fresh node reads the kelsum's settings from the hub, and the first
  // node's files with them.
  second_ = SecondNode();
  {
    LogCapture session("ServerSession");
    second_->Start(Credentials(), {});
    ASSERT_TRUE(session.WaitFor(kOnline, test_support::kDeadline));
    EXPECT_EQ(second_->GetKelsumInfo().bucketName, "projects");
    FileSystemAspects& files = *second_->GetFileSystemAspects();
    EXPECT_EQ(ReadAll(files, "/shared/first.txt", first.size()), first);
    // Neither flushed nor synchronised: the stop sends the change, the
    // blocks in this node's cache first, unasked.
    const FileHandle written = files.Open("/from-second.txt", DesiredAccess::kWrite, {}, false);
    files.Write(FileContext{written.linkId, written.fileId, written.snapshotId},
                MemRange(second.data(), second.size()), 0);
    files.Close(written);
    second_->Stop();
  }

  // The first node syncs the second node's file in, with its data.
  {
    LogCapture session("ServerSession");
    client_->Start(Credentials(), {});
    ASSERT_TRUE(session.WaitFor(kOnline, test_support::kDeadline));
    Synchronize(*client_);
    FileSystemAspects& files = *client_->GetFileSystemAspects();
    EXPECT_EQ(ReadAll(files, "/from-second.txt", second.size()), second);
    EXPECT_EQ(ReadAll(files, "/shared/first.txt", first.size()), first);
    client_->Stop();
  }
  EXPECT_EQ(Running(), std::vector<std::string>());
}

TEST_F(OnlineTest, APasswordChangeOnANewerFormatIsNotImplementedBeforeTheBlankCheck) {
  if (!InitialisedOnFirstNode()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
  }
  client_->Start(Credentials(), {});
  ASSERT_GE(client_->GetKelsumVersionInfo().formatVersion, KelsumVersion::V7);
  for (const char* newPassword : {"", "Other-Kelsum-Passw0rd!"}) {
    EXPECT_EQ(ThrownBy<NotImplementedException>([&] {
                client_->ChangePassword(SecureString("Kelsum-Passw0rd!"), SecureString(newPassword));
              }).message,
              "This operation is not implemented.")
        << '"' << newPassword << '"';
  }
  client_->Stop();
  EXPECT_EQ(Running(), std::vector<std::string>());
}

}  // namespace
