// Synchronisation, pinning and cache control through the file-system actor
// over the real chain of each client (the client metadata store on LMDB
// synchronised with the hub for tests, the file store, the data cache and the
// S3 server of the tests), called as the kelsum client's threads call it. The
// pinning manager gets the real preload manager of the client. The report of
// the pinned roots against the mount's root point is checked as a table.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "ConfigManager/Settings/Setting.h"
#include "Metadata/FileNodeManager.h"
#include "FileStoreChain.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
#include "FileSystem/Actor/PinnedRootsView.h"
#include "FileSystem/Pinning/PinningRest.h"
#include "FileSystem/Preloader/PreloadManager.h"
#include "FileSystemActorChain.h"
#include "Rest/RestfulService.h"
#include "RestCall.h"
#include "ThrownBy.h"

namespace {

using fs_test::FileSystemActorChain;
using fs_test::FsClient;
using Path = boost::filesystem::path;

constexpr std::chrono::seconds kStopWait{60};
const SecureString kKey(32, 'k');

// ---- The pinned roots against the root point -------------------------------------------------------

TEST(FileSystemActorPinnedRootsTest, ARootInsideTheMountStaysAsItIsAndOnlyRootsOutsideItAreInaccessible) {
  const FileId a(7001, 1);
  const FileId b(7002, 1);
  using R = PinnedEntryInfo;
  constexpr PinnedEntryState kResolved = PinnedEntryState::Resolved;
  constexpr PinnedEntryState kBelow = PinnedEntryState::ShareBelowRoot;
  constexpr PinnedEntryState kInaccessible = PinnedEntryState::Inaccessible;
  struct Case {
    const char* rootPoint;
    std::vector<R> roots;
    std::vector<R> shown;
  };
  const std::vector<Case> cases = {
      // No root point: the manager's list as it is.
      {"", {{"Proj/x", a, kResolved}, {"", b, kInaccessible}}, {{"Proj/x", a, kResolved}, {"", b, kInaccessible}}},
      {"/./", {{"Proj/x", a, kResolved}}, {{"Proj/x", a, kResolved}}},
      // The root point itself, in another case and with slashes: once, under
      // the root point's text.
      {"/Proj/", {{"proj", a, kResolved}}, {{"Proj", a, kResolved}}},
      // Inside the mount: as the manager has it.
      {"Proj", {{"Proj/x", a, kResolved}}, {{"Proj/x", a, kResolved}}},
      {"proj", {{"PROJ/x/y.txt", a, kResolved}}, {{"PROJ/x/y.txt", a, kResolved}}},
      {"Proj", {{"Proj/s", a, kBelow}}, {{"Proj/s", a, kBelow}}},
      // Above the mount: the root point is pinned through the root, which
      // the host does not see.
      {"Proj/x", {{"Proj", a, kResolved}}, {{"Proj/x", a, kBelow}, {"Proj", a, kInaccessible}}},
      {"Proj/x", {{"", a, kResolved}}, {{"Proj/x", a, kBelow}, {"", a, kInaccessible}}},
      // Beside the mount, a name that only begins like it among them.
      {"Proj", {{"Other", a, kResolved}}, {{"Other", a, kInaccessible}}},
      {"Proj", {{"Project/x", a, kResolved}}, {{"Project/x", a, kInaccessible}}},
      // Several roots keep their order.
      {"Proj",
       {{"Other", a, kResolved}, {"Proj/y", b, kResolved}},
       {{"Other", a, kInaccessible}, {"Proj/y", b, kResolved}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("root point \"") + c.rootPoint + "\", first root \"" +
                 c.roots.front().path.generic_string() + "\"");
    EXPECT_EQ(PinnedRootsInMount(c.roots, c.rootPoint), c.shown);
  }
}

/// The file-system facade as the REST routes meet it, in its least form:
/// each call is one call on the actor from the REST thread, as the facade
/// makes it.
class ActorFacade final : public FileSystemPinning, public FileSystemPinnedRoots, public FileSystemEntryLookup {
 public:
  explicit ActorFacade(ActorRef actor) : actor_(std::move(actor)) {}

  bool IsPinned(const Path& path) override { return CallExternal(0, actor_, &FileSystem::IsPinned, path); }
  PinningOutcome Pin(const Path& path) override { return CallExternal(0, actor_, &FileSystem::Pin, path); }
  PinningOutcome Unpin(const Path& path) override { return CallExternal(0, actor_, &FileSystem::Unpin, path); }
  std::vector<PinnedEntryInfo> GetPinnedRootsInfo() override {
    return CallExternal(0, actor_, &FileSystemExtended::GetPinnedRootsInfo);
  }
  /// The actor's per-path states do not carry the pin state yet: the route
  /// that asks for them is not taken here.
  std::vector<FsEntryStateRecord> GetEntriesState(const std::vector<Path>& /*paths*/) override {
    ORVIK_THROW(NotImplementedException("This operation is not implemented."));
  }
  FsEntry GetEntry(const Path& path, GetFlags flags) override {
    return CallExternal(0, actor_, &FileSystem::GetEntry, path, flags);
  }
  Path GetEntryPath(const FileId& id, uint32_t snapshotId) override {
    return CallExternal(0, actor_, &FileSystemExtended::GetEntryPath, id, snapshotId);
  }

 private:
  ActorRef actor_;
};

// ---- Through the actor -------------------------------------------------------------------------------

class FileSystemActorSyncTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps"; }

  void TearDown() override {
    for (auto& [client, manager] : preloadManagers_) {
      client->Chain().System().StopActor(manager, kStopWait);
    }
  }

  /// The client's preload manager "Preloader" over its actor, handed to the
  /// actor's pinning and pre-hydration managers as the kelsum client does
  /// after start.
  ActorRef HandOverPreloadManager(FsClient& client) {
    chain_test::FileStoreChain& chain = client.Chain();
    ActorRef manager = chain.System().CreateActorOf(
        chain.System().GetDispatcher(), "Preloader",
        MakePreloadManagerBuilder(client.Actor(), chain.DataCache(), chain.MetaStore()));
    preloadManagers_.emplace_back(&client, manager);
    CallExternal(0, client.Actor(), &FileSystemControl::InitPinningManager, ActorRefWeak(manager));
    CallExternal(0, client.Actor(), &FileSystemControl::InitPreHydrationManager, ActorRefWeak(manager));
    return manager;
  }

  static PinningOutcome Pin(FsClient& client, const Path& path) {
    return CallExternal(0, client.Actor(), &FileSystem::Pin, path);
  }
  static PinningOutcome Unpin(FsClient& client, const Path& path) {
    return CallExternal(0, client.Actor(), &FileSystem::Unpin, path);
  }
  static bool IsPinned(FsClient& client, const Path& path) {
    return CallExternal(0, client.Actor(), &FileSystem::IsPinned, path);
  }
  static std::vector<FileId> PinnedRootIds(FsClient& client) {
    return CallExternal(0, client.Actor(), &FileSystem::GetPinnedRootIds);
  }
  /// The roots the client's configuration keeps in "PinnedEntries".
  static Config::MultiString StoredPins(FsClient& client) {
    const Config::SettingList settings = CallExternal(
        0, client.Chain().ConfigManager(), &ConfigManagerBase::GetTargetSettings, std::string("FileSystem"));
    return Config::GetRequiredStringList("PinnedEntries", settings);
  }

  /// Whether the client's file store holds the file's node.
  static bool Cached(FsClient& client, const FileId& file) {
    return CallExternal(0, client.Chain().FileStore(), &FileStore::FileNodeManagerBase::IsCached, INodeId(file));
  }
  /// The entry's id, from an open that asks for no access.
  static FileId IdOf(FsClient& client, const Path& path) {
    const FileHandle handle = client.Open(path, 0);
    client.Close(handle);
    return handle.fileId;
  }
  /// The id of the link through which the entry is reached.
  static FileId LinkOf(FsClient& client, const Path& path) {
    const FileHandle handle = client.Open(path, 0);
    client.Close(handle);
    return FileId(handle.linkId);
  }
  /// Reads the file whole, so that its node is cached; returns its id.
  static FileId ReadToCache(FsClient& client, const Path& path) {
    const FileHandle handle = client.Open(path, DesiredAccess::kRead);
    static_cast<void>(client.Read(handle, 0, 64));
    client.Close(handle);
    return handle.fileId;
  }

  FileSystemActorChain fs_;
  std::vector<std::pair<FsClient*, ActorRef>> preloadManagers_;
};

TEST_F(FileSystemActorSyncTest, PinningTheRootStoresItAndUnpinReleasesItOnceThePreloadManagerIsHandedOver) {
  FsClient& client = fs_.First();
  // Before the hand-over the pinning manager has nothing to pin with.
  EXPECT_EQ(Pin(client, "").fileId, FileId::Root());
  EXPECT_FALSE(IsPinned(client, ""));
  EXPECT_TRUE(PinnedRootIds(client).empty());

  HandOverPreloadManager(client);
  EXPECT_EQ(Pin(client, "/").fileId, FileId::Root());
  EXPECT_TRUE(IsPinned(client, ""));
  EXPECT_EQ(PinnedRootIds(client), std::vector<FileId>{FileId::Root()});
  EXPECT_EQ(StoredPins(client), Config::MultiString{FileId::Root().ToString()});
  const std::vector<PinnedEntryInfo> roots =
      CallExternal(0, client.Actor(), &FileSystemExtended::GetPinnedRootsInfo);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].id, FileId::Root());
  EXPECT_EQ(roots[0].state, PinnedEntryState::Resolved);

  EXPECT_EQ(Unpin(client, "").fileId, FileId::Root());
  EXPECT_FALSE(IsPinned(client, ""));
  EXPECT_TRUE(PinnedRootIds(client).empty());
  EXPECT_TRUE(StoredPins(client).empty());
}

TEST_F(FileSystemActorSyncTest, PinUnpinAndThePinQueryNeedTheReadRightAndAMissingPathIsInvalid) {
  struct Case {
    const char* name;
    Permissions permissions;
    bool allowed;
  };
  for (const Case& c : {Case{"none", Permissions{}, false}, Case{"write only", Permissions{2}, false},
                        Case{"read", Permissions{1}, true}, Case{"read and write", Permissions{1, 2}, true}}) {
    SCOPED_TRACE(c.name);
    ShareAccess share = fs_.RootShare();
    share.access.permissions = c.permissions;
    FsClient& user = fs_.AddUser({share});
    HandOverPreloadManager(user);
    if (c.allowed) {
      EXPECT_FALSE(IsPinned(user, ""));
      EXPECT_EQ(Pin(user, "").fileId, FileId::Root());
      EXPECT_TRUE(IsPinned(user, ""));
      EXPECT_EQ(Unpin(user, "").fileId, FileId::Root());
      EXPECT_FALSE(IsPinned(user, ""));
    } else {
      EXPECT_EQ(MessageOf<AuthorizationException>([&] { Pin(user, ""); }), "Authorization exception.");
      EXPECT_EQ(MessageOf<AuthorizationException>([&] { IsPinned(user, ""); }), "Authorization exception.");
      EXPECT_EQ(MessageOf<AuthorizationException>([&] { Unpin(user, ""); }), "Authorization exception.");
      // A refused pin pins nothing.
      EXPECT_TRUE(PinnedRootIds(user).empty());
      EXPECT_TRUE(StoredPins(user).empty());
    }
    // A path that does not resolve fails before any right is looked at.
    for (const char* missing : {"nowhere", "nowhere/deeper"}) {
      SCOPED_TRACE(missing);
      EXPECT_EQ(MessageOf<InvalidPathException>([&] { Pin(user, missing); }), "The path is invalid.");
      EXPECT_EQ(MessageOf<InvalidPathException>([&] { Unpin(user, missing); }), "The path is invalid.");
      EXPECT_EQ(MessageOf<InvalidPathException>([&] { IsPinned(user, missing); }), "The path is invalid.");
      // The upload state of a path that does not resolve is that of no upload.
      EXPECT_EQ(CallExternal(0, user.Actor(), &FileSystemExtended::GetRemoteUploadState, Path(missing)),
                FsEntryState::kNoRemoteUpload);
    }
  }
}

TEST_F(FileSystemActorSyncTest, SyncAllWritesTheCachedDataToTheBucketAndTheMetadataToTheHubForAnotherClient) {
  FsClient& first = fs_.First();
  FsClient& second = fs_.Second();
  const FileId file(7100, 1);
  const std::string data(3 * fs_test::kBlockSize + 100, 'a');
  first.Chain().Create(file);
  first.Chain().Write(file, 0, data, kKey);
  const size_t objectsBefore = first.Chain().BucketObjects().size();

  CallExternal(0, first.Actor(), &FileSystem::SyncAll);
  // Every block went to the bucket: four blocks at least add objects.
  EXPECT_GT(first.Chain().BucketObjects().size(), objectsBefore);
  second.Chain().Synchronize();
  second.Chain().AwaitInvalidations();
  EXPECT_TRUE(second.Chain().Read(file, 0, data.size(), kKey) == data);
}

TEST_F(FileSystemActorSyncTest, SyncOfFilesTakesWhatAnotherClientChangedSinceTheyWereLastRead) {
  FsClient& first = fs_.First();
  FsClient& second = fs_.Second();
  const FileId file(7200, 1);
  const std::string before(fs_test::kBlockSize + 10, 'b');
  first.Chain().Create(file);
  first.Chain().Write(file, 0, before, kKey);
  first.Chain().FlushToStorage();
  first.Chain().Synchronize();
  second.Chain().Synchronize();
  ASSERT_TRUE(second.Chain().Read(file, 0, before.size() + 100, kKey) == before);

  const std::string after = before + std::string(fs_test::kBlockSize, 'c');
  first.Chain().Write(file, 0, after, kKey);
  first.Chain().FlushToStorage();
  first.Chain().Synchronize();
  CallExternal(0, second.Actor(), &FileSystem::Sync, std::vector<FileId>{file});
  EXPECT_TRUE(second.Chain().Read(file, 0, after.size() + 100, kKey) == after);
}

TEST_F(FileSystemActorSyncTest, ThePinRoutePinsListsAsksAndUnpinsOverHttpWithTheActorBehindIt) {
  FsClient& admin = fs_.First();
  HandOverPreloadManager(admin);
  ShareAccess readless = fs_.RootShare();
  readless.access.permissions = Permissions{2};
  FsClient& user = fs_.AddUser({readless});
  HandOverPreloadManager(user);
  ActorFacade adminFacade(admin.Actor());
  ActorFacade userFacade(user.Actor());
  RestfulService service("127.0.0.1", 0, "FileSystemActorSyncTest");
  service.RegisterHandler(
      "pin", std::make_shared<PinningRest>(&adminFacade, &adminFacade, &adminFacade, admin.Chain().DataCache()));
  service.RegisterHandler("userpin",
                          std::make_shared<PinningRest>(&userFacade, &userFacade, &userFacade, ActorRef()));
  service.Start();
  const auto send = [&service](const std::string& method, const std::string& route,
                               const RestCallTest::QueryParameters& parameters = {}) {
    return RestCallTest::Call(service.GetPort(), method, "/" + route, parameters);
  };

  const RestCallTest::Reply put = send("PUT", "pin", {{"path", "/"}});
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_TRUE(IsPinned(admin, ""));
  EXPECT_EQ(StoredPins(admin), Config::MultiString{FileId::Root().ToString()});
  const RestCallTest::Reply asked = send("GET", "pin", {{"path", ""}});
  EXPECT_EQ(asked.status, 200) << asked.body;
  EXPECT_EQ(asked.body, "{\n    \"pinned\": true\n}");
  const RestCallTest::Reply listed = send("GET", "pin");
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find(static_cast<const Version&>(FileId::Root()).ToString()), std::string::npos)
      << listed.body;
  EXPECT_NE(listed.body.find("\"state\": \"Pinned\""), std::string::npos) << listed.body;

  // A user without the read right is refused over the route too, and
  // nothing of it is pinned.
  const RestCallTest::Reply refused = send("PUT", "userpin", {{"path", ""}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Authorization exception.");
  EXPECT_TRUE(PinnedRootIds(user).empty());

  const RestCallTest::Reply unpin = send("DELETE", "pin", {{"path", ""}});
  EXPECT_EQ(unpin.status, 200) << unpin.body;
  EXPECT_FALSE(IsPinned(admin, ""));
  EXPECT_EQ(send("GET", "pin").body, "{\n    \"pinnedEntries\": [\n\n    ]\n}");
  service.Stop();
}

TEST_F(FileSystemActorSyncTest, ThePullBarrierRefreshesADirectoryNamedFirstAndOnlyDropsFilesOtherwise) {
  FsClient& first = fs_.First();
  FsClient& second = fs_.Second();
  first.CreateDir("/d");
  first.WriteFile("/d/f1", "one");
  first.WriteFile("/g", "elsewhere");
  fs_.Sync(first, second);
  const FileId d = LinkOf(second, "/d");
  const FileId f1 = LinkOf(second, "/d/f1");
  const FileId g = LinkOf(second, "/g");
  EXPECT_EQ(second.ReadFile("/d/f1"), "one");

  // Another client adds to the directory; this one has not synchronised.
  first.WriteFile("/d/new", "added");
  first.FlushAll();
  first.Chain().FlushToStorage();
  first.Chain().Synchronize();
  EXPECT_THROW(second.Open("/d/new", DesiredAccess::kRead), InvalidPathException);
  // A file named first: only cached data goes, the directory is not read
  // again, even when it is named too.
  CallExternal(0, second.Actor(), &FileSystemInternal::ImposePullDataBarrier, VecFileIds{f1, d, g});
  EXPECT_THROW(second.Open("/d/new", DesiredAccess::kRead), InvalidPathException);
  EXPECT_EQ(second.ReadFile("/d/f1"), "one");
  // The directory named first: its listing comes again from the hub.
  CallExternal(0, second.Actor(), &FileSystemInternal::ImposePullDataBarrier, VecFileIds{d, g});
  EXPECT_EQ(second.ReadFile("/d/new"), "added");
  EXPECT_EQ(second.ReadFile("/g"), "elsewhere");
  // Its callers never send an empty barrier; it does nothing.
  CallExternal(0, second.Actor(), &FileSystemInternal::ImposePullDataBarrier, VecFileIds{});
}

TEST_F(FileSystemActorSyncTest, SyncFolderSynchronisesInEveryDirection) {
  FsClient& first = fs_.First();
  FsClient& second = fs_.Second();
  int round = 0;
  for (const uint8_t direction : {0, 1, 2, 7}) {
    SCOPED_TRACE(static_cast<int>(direction));
    const std::string folder = "/folder" + std::to_string(++round);
    first.CreateDir(folder);
    first.WriteFile(folder + "/file", "data");
    const FileId id = IdOf(first, folder);
    CallExternal(0, first.Actor(), &FileSystem::SyncFolder, id, static_cast<FileSystem::SyncDirection>(direction));
    // The folder reached the hub, and another client finds it there; the
    // pulling client takes the other's change with the same call.
    second.Chain().Synchronize();
    EXPECT_EQ(IdOf(second, folder), id);
    const std::string theirs = folder + "/theirs";
    second.WriteFile(theirs, "x");
    second.FlushAll();
    second.Chain().FlushToStorage();
    second.Chain().Synchronize();
    CallExternal(0, first.Actor(), &FileSystem::SyncFolder, id, static_cast<FileSystem::SyncDirection>(direction));
    EXPECT_NO_THROW(IdOf(first, theirs));
  }
}

TEST_F(FileSystemActorSyncTest, PinningADirectoryAndAFileBelowItListsTheDirectoryAndRefusesTheChildsUnpin) {
  FsClient& admin = fs_.First();
  HandOverPreloadManager(admin);
  admin.CreateDir("/proj");
  admin.WriteFile("/proj/a.txt", "a");
  const PinningOutcome pinned = Pin(admin, "/proj");
  EXPECT_TRUE(IsPinned(admin, "/proj"));
  EXPECT_TRUE(IsPinned(admin, "/proj/a.txt"));
  EXPECT_FALSE(IsPinned(admin, ""));
  // The outcome names the entry; the roots are kept by the link the path
  // manager finds the entry through.
  EXPECT_EQ(pinned.fileId, IdOf(admin, "/proj"));
  EXPECT_EQ(PinnedRootIds(admin), std::vector<FileId>{LinkOf(admin, "/proj")});
  EXPECT_EQ(StoredPins(admin), Config::MultiString{LinkOf(admin, "/proj").ToString()});
  const std::vector<PinnedEntryInfo> roots = CallExternal(0, admin.Actor(), &FileSystemExtended::GetPinnedRootsInfo);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].path.generic_string(), "proj");
  EXPECT_EQ(roots[0].state, PinnedEntryState::Resolved);
  EXPECT_EQ(MessageOf<InvalidStateException>([&] { Unpin(admin, "/proj/a.txt"); }),
            "Unpinning child of a pinned entry is not allowed");
  Unpin(admin, "/proj");
  EXPECT_FALSE(IsPinned(admin, "/proj/a.txt"));
}

TEST_F(FileSystemActorSyncTest, AFolderOfTheRestrictedViewCannotBePinnedWhileTheRootAndTheShareCan) {
  FsClient& admin = fs_.First();
  admin.CreateDir("/a");
  admin.CreateDir("/a/b");
  admin.WriteFile("/a/b/f.txt", "f");
  const ShareAccess share = fs_.ShareOf("/a/b", Permissions{1}, "b");
  fs_.Sync(admin, admin);
  FsClient& user = fs_.AddUser({share});
  HandOverPreloadManager(user);
  // The user sees /a only as the way to the share below it.
  EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { Pin(user, "/a"); }),
            "Restricted-view folders cannot be pinned.");
  EXPECT_TRUE(PinnedRootIds(user).empty());
  EXPECT_TRUE(StoredPins(user).empty());
  Pin(user, "/a/b");
  EXPECT_TRUE(IsPinned(user, "/a/b/f.txt"));
  EXPECT_FALSE(IsPinned(user, ""));
  // The root, shown as the restricted view itself, is pinned all the same.
  EXPECT_EQ(Pin(user, "").fileId, FileId::Root());
  EXPECT_EQ(PinnedRootIds(user), std::vector<FileId>{FileId::Root()});
}

}  // namespace
