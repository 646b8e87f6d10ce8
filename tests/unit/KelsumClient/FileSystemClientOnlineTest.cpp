// A kelsum client on the hub over its transport: it comes online (its
// session tells the heartbeat observers the hub is there), a second node in
// a directory of its own starts the kelsum the first initialised, each sees
// what the other wrote, a file pinned on the second node has its data
// fetched, and both start again after a stop.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ClientFixture.h"
#include "Common/Buffers/MutableBuffer.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystem/Interface/FileSystem.h"
#include "FileSystem/Interface/Pinning.h"

namespace {

using namespace kelsum_client_test;
using namespace std::chrono_literals;

constexpr char kOnline[] = "Server connection set to:";

std::string ReadAll(FileSystemAspects& files, const boost::filesystem::path& path, size_t size) {
  const FileHandle handle = files.Open(path, DesiredAccess::kRead, {}, false);
  std::string bytes(size + 16, '\0');
  BasicMutableBuffer buffer(bytes.data(), bytes.size());
  const size_t read = files.Read(FileContext{handle.linkId, handle.fileId, handle.snapshotId}, &buffer, 0);
  files.Close(handle);
  bytes.resize(read);
  return bytes;
}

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

TEST_F(OnlineTest, AStartedClientGoesOnlineAndStartsAgainAfterAStop) {
  if (!InitialisedOnFirstNode()) {
    GTEST_SKIP() << "the S3 server is not installed (./dev deps)";
  }
  for (int round = 0; round < 2; ++round) {
    LogCapture log("ServerSession");
    client_->Start(Credentials(), {});
    ASSERT_TRUE(log.WaitFor(kOnline, 30s)) << "round " << round;
    EXPECT_EQ(client_->GetServiceState(), 0);
    WriteFile(*client_->GetFileSystemAspects(), "/round" + std::to_string(round), "written online");
    client_->Stop();
    EXPECT_EQ(Running(), std::vector<std::string>());
  }
}

TEST_F(OnlineTest, ASecondNodeStartsTheKelsumSeesTheFirstNodesFilesAndFetchesAPinnedFile) {
  if (!InitialisedOnFirstNode()) {
    GTEST_SKIP() << "the S3 server is not installed (./dev deps)";
  }
  const std::string text = "written on the first node";
  {
    LogCapture log("ServerSession");
    client_->Start(Credentials(), {});
    ASSERT_TRUE(log.WaitFor(kOnline, 30s));
    FileSystemAspects& files = *client_->GetFileSystemAspects();
    files.Close(files.CreateDir("/shared"));
    WriteFile(files, "/shared/first.txt", text);
    // The data goes to the object store, the metadata (the kelsum's
    // settings among it) to the hub.
    files.FlushAll();
    CallExternal(0, client_->GetComponents().synchronizer, &SynchronizerControl::Synchronize);
    client_->Stop();
  }

  second_ = SecondNode();
  LogCapture log("ServerSession");
  LogCapture preloads("Preloader");
  second_->Start(Credentials(), {});
  ASSERT_TRUE(log.WaitFor(kOnline, 30s));
  FileSystemAspects& files = *second_->GetFileSystemAspects();
  EXPECT_EQ(ReadAll(files, "/shared/first.txt", text.size()), text);
  files.Pin("/shared");
  EXPECT_TRUE(preloads.WaitFor("Preloading first.txt completed.", 30s)) << preloads.Joined();
  const std::string reply = "written on the second node";
  WriteFile(files, "/second.txt", reply);
  files.FlushAll();
  CallExternal(0, second_->GetComponents().synchronizer, &SynchronizerControl::Synchronize);
  second_->Stop();

  // The first node again, which syncs the second node's file in.
  client_->Start(Credentials(), {});
  CallExternal(0, client_->GetComponents().synchronizer, &SynchronizerControl::Synchronize);
  EXPECT_EQ(ReadAll(*client_->GetFileSystemAspects(), "/second.txt", reply.size()), reply);
  client_->Stop();

  second_->Start(Credentials(), {});
  EXPECT_TRUE(second_->GetFileSystemAspects()->IsPinned("/shared/first.txt"));
  second_->Stop();
  EXPECT_EQ(Running(), std::vector<std::string>());
}

}  // namespace
