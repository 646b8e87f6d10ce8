// A kelsum of format 3 (key stack 1) made and used through two kelsum
// clients, each in an actor system of its own, on the hub for tests of that
// key stack and the S3 server: the first initialises it with the root
// user's password and starts it; the second links the same kelsum from a
// directory of its own. Files and folders one writes the other reads once
// both have synchronised; a byte range one holds refuses the other until it
// is let go; the synchronisation status, a change of the object store's
// parameters and a restart of each client work as on the newer formats.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ClientFixture.h"
#include "Common/Kelsum/HubVersionRecord.h"
#include "ConfigTestCrypto.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystem/Interface/FileSystem.h"
#include "FileSystem/Locking/FileLockingRecords.h"
#include "MetaStore/Interface/SynchronizerControl.h"
#include "MissingPrerequisite.h"
#include "ObjectStore/S3Store/AwsSdkManager.h"
#include "Rendezvous/ServerInfoDiscoverer.h"

namespace {

using namespace kelsum_client_test;

constexpr char kRootPassword[] = "Kelsum-Passw0rd!";

HubSetUp FormatThreeHub() {
  HubSetUp setUp;
  setUp.keyStack = KeyStackV1;
  setUp.users = {TestHub::HubUser{"root", SecureString(kRootPassword)}};
  setUp.serverPublicKeyPem = config_test::SharedRsaKey()->ExportKeyPair().first;
  return setUp;
}

Auth::UserCredentials Root() {
  Auth::UserCredentials credentials;
  credentials.name = "root";
  credentials.password = SecureString(kRootPassword);
  return credentials;
}

LockFileParams ExclusiveRange(const FileHandle& handle, uint64_t offset, uint64_t length) {
  LockFileParams params;
  params.handle = handle;
  params.offset = offset;
  params.length = length;
  params.waitType = WaitType::NonBlocking;
  params.lockType = KeyRangeLocking::LockType::Exclusive;
  return params;
}

/// Where the client hands its version question: the discoverer's place in
/// the client's actor system, keeping the question for the test to ask.
class VersionQuestion final : public CallableActor<ServerInfoDiscovererBase> {
 public:
  explicit VersionQuestion(std::shared_ptr<std::function<Tuple()>> kept) : kept_(std::move(kept)) {}
  ServerInfo DiscoverServerInfo() override { return {}; }
  ServerInfo GetCachedServerInfo() override { return {}; }
  void SetRemoteVersionAccessor(const std::function<Tuple()>& accessor) override { *kept_ = accessor; }

 private:
  std::shared_ptr<std::function<Tuple()>> kept_;
};

class FormatThreeTest : public ClientFixture {
 protected:
  FormatThreeTest() : ClientFixture(FormatThreeHub()) {}

  void SetUp() override {
    AwsSdkManager::InitApi();
    s3_ = std::make_unique<S3rverPeer>(ORVIK_S3RVER_LAUNCHER);
    if (!s3_->Ready()) {
      ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
    }
    LogCapture log("FileSystemClient");
    client_->InitializeFileSystem({{"objectStore", "s3"},
                                   {"provider", "aws"},
                                   {"region", "us-east-1"},
                                   {"endpoint", s3_->Endpoint()},
                                   {"protocol", "http"},
                                   {"bucketName", "format-three"},
                                   {"accessKeyId", S3rverPeer::kAccessKeyId},
                                   {"secretKey", S3rverPeer::kSecretKey},
                                   {"encryptionMode", "encrypted"},
                                   {"kelsumVersion", "3"},
                                   {"password", kRootPassword}});
    // The new kelsum reached the hub at once.
    EXPECT_EQ(log.Count("Failed to synchronize the kelsum initialization"), 0) << log.Joined();
    EXPECT_EQ(Running(), std::vector<std::string>());
  }

  /// The second client: an actor system of its own reaching the same hub,
  /// a directory of its own.
  std::unique_ptr<FileSystemClient> SecondClient() {
    secondPeer_ = std::make_unique<TestHub::HubClient>(hub_->CaPem(), link_.kelsumId, hub_->Port());
    FileSystemClientSettings settings =
        test_support::HubClientSettings(*secondPeer_, dir_.Path() / "second", link_.kelsumId, "Projects");
    settings.progressCallback = [](Stage, const std::string&) {};
    return std::make_unique<FileSystemClient>(settings);
  }

  /// What `from` changed reaches `to`.
  static void Synchronise(FileSystemClient& from, FileSystemClient& to) {
    from.GetFileSystemAspects()->SyncAll(std::stop_token());
    to.GetFileSystemAspects()->SyncAll(std::stop_token());
  }

  std::unique_ptr<S3rverPeer> s3_;
  std::unique_ptr<TestHub::HubClient> secondPeer_;
};

TEST_F(FormatThreeTest, TwoClientsShareFilesLocksAndChangesAndStartAgain) {
  auto question = std::make_shared<std::function<Tuple()>>();
  const ActorRef discoverer = peer_->System().CreateActorOf(peer_->System().GetDispatcher(), "ServerInfoDiscoverer",
                                                            [question] { return new VersionQuestion(question); });
  client_->Start(Root(), {});
  ASSERT_NE(client_->GetFileSystemAspects(), nullptr);
  EXPECT_EQ(CurrentKeyStackVersion().load(), KeyStackV1);
  EXPECT_EQ(client_->GetKelsumVersionInfo().formatVersion, KelsumVersion::V3);
  EXPECT_EQ(client_->GetLoggedInUser()->name, "root");
  // The synchroniser answers for the metadata's state.
  const SynchronizerControl::SyncStatus status = client_->GetSyncStatus();
  EXPECT_GE(status.progressPercent, 0);
  EXPECT_LE(status.progressPercent, 100);

  FileSystemAspects& first = *client_->GetFileSystemAspects();
  first.CreateDir("/reports");
  const std::string text = "the first file of a format-3 kelsum";
  WriteFile(first, "/reports/notes.txt", text);

  std::unique_ptr<FileSystemClient> other = SecondClient();
  other->Start(Root(), {});
  ASSERT_NE(other->GetFileSystemAspects(), nullptr);
  FileSystemAspects& second = *other->GetFileSystemAspects();
  Synchronise(*client_, *other);
  EXPECT_TRUE(second.DirExists("/reports"));
  EXPECT_EQ(ReadAll(second, "/reports/notes.txt", text.size()), text);

  // The other way round.
  const std::string reply = "an answer from the second client";
  WriteFile(second, "/reports/reply.txt", reply);
  Synchronise(*other, *client_);
  EXPECT_EQ(ReadAll(first, "/reports/reply.txt", reply.size()), reply);

  // A byte range of one client keeps the other out until it is let go.
  const FileHandle held = first.Open("/reports/notes.txt", DesiredAccess::kRead | DesiredAccess::kWrite, {}, false);
  const FileHandle wanted =
      second.Open("/reports/notes.txt", DesiredAccess::kRead | DesiredAccess::kWrite, {}, false);
  EXPECT_TRUE(first.LockByteRange(ExclusiveRange(held, 0, 10)));
  EXPECT_FALSE(second.LockByteRange(ExclusiveRange(wanted, 5, 10)));
  EXPECT_TRUE(second.LockByteRange(ExclusiveRange(wanted, 10, 10)));
  UnlockFileParams release;
  release.handle = held;
  first.UnlockByteRange(release);
  // The release travels to the hub without an answer: the other client's
  // attempts meet it once it has arrived.
  bool granted = false;
  for (const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
       !granted && std::chrono::steady_clock::now() < deadline;) {
    granted = second.LockByteRange(ExclusiveRange(wanted, 5, 10));
  }
  EXPECT_TRUE(granted);
  second.Close(wanted);
  first.Close(held);

  // The object store's parameters change on the started kelsum; the push of
  // the change reaches the hub at once.
  LogCapture log("FileSystemClient");
  client_->ChangeObjectStoreParams({{"accessKeyId", S3rverPeer::kAccessKeyId},
                                    {"secretKey", S3rverPeer::kSecretKey},
                                    {"password", kRootPassword}});
  EXPECT_EQ(log.Count("Cannot sync the new object store configuration"), 0) << log.Joined();

  // The hub's version is asked of the key store of this key stack, and read
  // as the server discoverer reads it.
  ASSERT_TRUE(*question);
  EXPECT_EQ(ServerVersionInfo::FromTuple((*question)()).keyStackVersion, KeyStackV1);

  // Each starts again and finds what both wrote.
  other->Stop();
  client_->Stop();
  EXPECT_EQ(Running(), std::vector<std::string>());
  client_->Start(Root(), {});
  other->Start(Root(), {});
  EXPECT_EQ(ReadAll(*client_->GetFileSystemAspects(), "/reports/notes.txt", text.size()), text);
  EXPECT_EQ(ReadAll(*other->GetFileSystemAspects(), "/reports/reply.txt", reply.size()), reply);
  other->Stop();
  client_->Stop();
  peer_->System().StopActor(discoverer, test_support::kDeadline);
}

}  // namespace
