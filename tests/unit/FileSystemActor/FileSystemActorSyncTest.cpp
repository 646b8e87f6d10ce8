// Synchronisation, pinning and cache control through the file-system actor
// over the real chain of each client (the client metadata store on LMDB
// synchronised with the hub for tests, the file store, the data cache and the
// S3 server of the tests), called as the kelsum client's threads call it. The
// pinning manager gets the real preload manager of the client. The report of
// the pinned roots against the mount's root point is checked as a table.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/ScopedAction.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "ConfigManager/Settings/Setting.h"
#include "Metadata/FileNodeManager.h"
#include "FileStoreChain.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
#include "FileSystem/Actor/PinnedRootsView.h"
#include "FileSystem/Pinning/PinningRest.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "FileSystem/Preloader/PreloadFileSystem.h"
#include "FileSystem/Preloader/PreloadManager.h"
#include "MetaStore/MetaStore/ClientMetaStoreActor.h"
#include "MetaStore/MetaStore/MetaStoreNotifier.h"
#include "Metadata/FsNotification.h"
#include "FileSystemActorChain.h"
#include "ParkingHold.h"
#include "ScopedDebugPoints.h"
#include "LogCapture.h"
#include "Rest/RestfulService.h"
#include "RestCall.h"
#include "ThrownBy.h"
#include "TestDeadline.h"
#include "unit/Preloader/PreloaderTestSupport.h"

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

  /// The pages the client's data cache holds pinned for the file.
  static uint64_t PinnedPages(FsClient& client, const FileId& file) {
    return CallExternal(0, client.Chain().DataCache(), &BlockStore::CacheControl::GetPinnedPages,
                        BlockStore::ExtendedObjectId(file, BlockStore::ExtendedObjectId::kNoSnapshot));
  }
  /// The preloaders the manager holds, and how many of them have ended.
  static std::pair<size_t, size_t> Preloaders(const ActorRef& manager) {
    size_t ended = 0;
    const std::vector<PreloaderInfo> infos =
        CallExternal(0, manager, &PreloadManagerBase::GetPreloaders, PreloadGroup::Standard);
    for (const PreloaderInfo& info : infos) {
      ended += info.state == PreloaderState::Completed || info.state == PreloaderState::Aborted ? 1 : 0;
    }
    return {infos.size(), ended};
  }
  /// Whether `count` preloaders have ended within the tests' deadline.
  static bool AwaitEndedPreloaders(FsClient& client, const ActorRef& manager, size_t count) {
    return test_support::PollFor([&] { return Preloaders(manager).second >= count; }, [&] { client.Probe(); });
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
    // A pre-hydration asks for no right: it fetches into the remote cache,
    // not into this client.
    EXPECT_EQ(CallExternal(0, user.Actor(), &FileSystem::PreHydrate, Path("")).fileId, FileId::Root());
    // A path that does not resolve fails before any right is looked at.
    for (const char* missing : {"nowhere", "nowhere/deeper"}) {
      SCOPED_TRACE(missing);
      EXPECT_EQ(MessageOf<InvalidPathException>([&] { Pin(user, missing); }), "The path is invalid.");
      EXPECT_EQ(MessageOf<InvalidPathException>([&] { Unpin(user, missing); }), "The path is invalid.");
      EXPECT_EQ(MessageOf<InvalidPathException>([&] { IsPinned(user, missing); }), "The path is invalid.");
      EXPECT_EQ(MessageOf<InvalidPathException>(
                    [&] { CallExternal(0, user.Actor(), &FileSystem::PreHydrate, Path(missing)); }),
                "The path is invalid.");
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

  CallExternal(0, first.Actor(), &FileSystem::SyncAll, std::stop_token());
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

TEST_F(FileSystemActorSyncTest, AfterSyncAllAReaderSeesEveryRewriteAlsoWhenItsLogStoreAnswersTheNoticesLate) {
  FsClient& writer = fs_.First();
  FsClient& reader = fs_.Second();
  // More rewritten files than the metadata store sends an observer notices
  // ahead of its answers: the notices of the last ones wait there.
  constexpr int kFiles = static_cast<int>(MetaStoreNotifier::kMaxUnanswered) + 2;
  const auto path = [](int n) { return Path("/f" + std::to_string(n)); };
  // Two blocks each; a rewrite keeps the size.
  const auto content = [](int n, char fill) {
    return std::string(fs_test::kBlockSize + 100, fill) + std::to_string(n);
  };
  for (int n = 0; n < kFiles; ++n) {
    writer.WriteFile(path(n), content(n, 'a'));
  }
  fs_.Sync(writer, reader);
  // The reader's data cache now holds every block.
  for (int n = 0; n < kFiles; ++n) {
    ASSERT_TRUE(reader.ReadFile(path(n)) == content(n, 'a')) << path(n);
  }
  // The reader's log store, which hands the data cache the invalidations of
  // the changed layouts, is late with its answers, as a busy one is: it
  // takes the notices it was sent and answers none until a synchronisation
  // waits for those still held back at the metadata store. The reader may
  // hear of a round's rewrites and pull them on its own before its SyncAll;
  // such a round never meets the late log store, so rounds go on until one
  // has met it. A parked notice lets the log store's later calls pass it,
  // which a busy log store, working through its messages in order, never
  // does: in a round whose pass pulled no more than the metadata store
  // sends ahead, nothing waits for the held notices, the log store answers
  // around them, and the round tells nothing. Its hold goes, the parked
  // notices are handed on, and the reader is brought current again.
  static const std::shared_ptr<ParkingHold> hold = ParkingHold::Register("HoldLogStoreNotices");
  static const std::shared_ptr<ParkingHoldRelease> release =
      ParkingHoldRelease::Register("ReleaseLogStoreNotices", *hold);
  bool met = false;
  for (char fill = 'b'; fill < 'l' && !met; ++fill) {
    SCOPED_TRACE(std::string("rewritten with ") + fill);
    for (int n = 0; n < kFiles; ++n) {
      const FileHandle handle = writer.Open(path(n), DesiredAccess::kWrite);
      writer.Write(handle, 0, content(n, fill));
      writer.Close(handle);
    }
    writer.FlushAll();
    writer.Chain().FlushToStorage();
    writer.Chain().Synchronize();

    hold->Hold();
    ScopedAction released([&] { hold->Release(); });
    const uint64_t parkedBefore = hold->Parked();
    ScopedDebugPoints points;
    points.Arm("LogStore.RemoteUpdates", hold->GetName(), 0);
    points.Arm("MetaStore.AwaitDelivered", release->GetName(), 0);
    CallExternal(0, reader.Actor(), &FileSystem::SyncAll, std::stop_token());
    const bool heldBack = !hold->Held();
    if (!heldBack) {
      hold->Release();
      ASSERT_TRUE(test_support::PollFor([] { return hold->Parking() == 0; }));
      CallExternal(0, reader.Actor(), &FileSystem::SyncAll, std::stop_token());
    }
    for (int n = 0; n < kFiles; ++n) {
      const std::string shown = reader.ReadFile(path(n));
      EXPECT_TRUE(shown == content(n, fill)) << path(n) << " shows \"" << shown.substr(0, 8) << "...\"";
    }
    met = heldBack && hold->Parked() > parkedBefore;
  }
  EXPECT_TRUE(met)
      << "in no round did the synchronisation wait for notices held back while the log store held its answers";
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

/// Whether the action threw, and its message; either outcome is an answer.
Thrown OutcomeOf(const std::function<void()>& action) {
  Thrown outcome;
  try {
    action();
  } catch (const std::exception& e) {
    outcome.thrown = true;
    outcome.message = GetOriginalExceptionMessage(e);
  }
  return outcome;
}

TEST_F(FileSystemActorSyncTest, ThePreloadManagersQuestionsGetTheAnswersOfTheActorsOwnOperations) {
  FsClient& admin = fs_.First();
  HandOverPreloadManager(admin);
  admin.CreateDir("/a");
  admin.CreateDir("/a/b");
  const ShareAccess share = fs_.ShareOf("/a/b", Permissions{1}, "b");
  fs_.Sync(admin, admin);
  FsClient& user = fs_.AddUser({share});
  const FileId b = LinkOf(user, "/a/b");

  EXPECT_FALSE(CallExternal(-5, admin.Actor(), &PreloadFileSystem::IsVirtualTreeActive));
  EXPECT_TRUE(CallExternal(-5, user.Actor(), &PreloadFileSystem::IsVirtualTreeActive));
  // The key the blocks below an entry are read with: the share's.
  EXPECT_TRUE(CallExternal(-5, admin.Actor(), &PreloadFileSystem::GetShareKey, FileId::Root()) ==
              fs_.RootShare().access.fwdKey);
  EXPECT_TRUE(CallExternal(-5, user.Actor(), &PreloadFileSystem::GetShareKey, b) == share.access.fwdKey);
  Pin(admin, "/a");
  EXPECT_EQ(CallExternal(-5, admin.Actor(), &PreloadFileSystem::GetPinnedRootIds), PinnedRootIds(admin));
  EXPECT_EQ(PinnedRootIds(admin).size(), 1u);

  // The lookups by id are the actor's, with the same answer or failure.
  for (const FileId& id : {FileId::Root(), LinkOf(admin, "/a"), LinkOf(admin, "/a/b")}) {
    SCOPED_TRACE(id.ToString());
    const Thrown direct = OutcomeOf([&] {
      static_cast<void>(CallExternal(0, admin.Actor(), &FileSystemExtended::GetEntryByIdOptionallyDecrypted,
                                     FileContext{LinkId(id), id, kLiveFileSystemSnapshotId}));
    });
    const Thrown asked = OutcomeOf([&] {
      static_cast<void>(CallExternal(-5, admin.Actor(), &PreloadFileSystem::GetEntryByIdOptionallyDecrypted, id));
    });
    EXPECT_EQ(asked.thrown, direct.thrown);
    EXPECT_EQ(asked.message, direct.message);
    if (!direct.thrown) {
      const FsEntry expected = CallExternal(0, admin.Actor(), &FileSystemExtended::GetEntryByIdOptionallyDecrypted,
                                            FileContext{LinkId(id), id, kLiveFileSystemSnapshotId});
      const FsEntry entry = CallExternal(-5, admin.Actor(), &PreloadFileSystem::GetEntryByIdOptionallyDecrypted, id);
      EXPECT_EQ(entry.fileId, expected.fileId);
      EXPECT_EQ(entry.name, expected.name);
      EXPECT_EQ(entry.type, expected.type);
    }
  }
}

// A pinned tree through the whole client: the pin preloader walks the tree
// through the actor and has the data cache fetch and pin every block; the
// unpin releases them.
TEST_F(FileSystemActorSyncTest, APinnedTreesBlocksArePinnedInTheDataCacheAndUnpinReleasesThem) {
  FsClient& admin = fs_.First();
  const ActorRef manager = HandOverPreloadManager(admin);
  admin.CreateDir("/tree");
  admin.CreateDir("/tree/sub");
  struct File {
    const char* path;
    uint64_t blocks;
  };
  const std::vector<File> files = {{"/tree/one", 3}, {"/tree/sub/two", 5}, {"/tree/sub/empty", 0}};
  std::vector<FileId> ids;
  for (const File& file : files) {
    admin.WriteFile(file.path, std::string(file.blocks * fs_test::kBlockSize, 'p'));
    ids.push_back(IdOf(admin, file.path));
  }
  admin.FlushAll();
  admin.Chain().FlushToStorage();
  const auto pinnedPages = [&](const FileId& id) {
    return CallExternal(0, admin.Chain().DataCache(), &BlockStore::CacheControl::GetPinnedPages,
                        BlockStore::ExtendedObjectId(id, BlockStore::ExtendedObjectId::kNoSnapshot));
  };
  // Every preload of the root has ended, within the tests' deadline.
  const auto awaitPreloads = [&](size_t count) {
    return test_support::PollFor(
        [&] {
          size_t ended = 0;
          for (const PreloaderInfo& info :
               CallExternal(0, manager, &PreloadManagerBase::GetPreloaders, PreloadGroup::Standard)) {
            ended += info.state == PreloaderState::Completed || info.state == PreloaderState::Aborted ? 1 : 0;
          }
          return ended >= count;
        },
        [&] { admin.Probe(); });
  };
  Pin(admin, "/tree");
  ASSERT_TRUE(awaitPreloads(1)) << "the pin preload never ended";
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].path);
    EXPECT_GE(pinnedPages(ids[i]), files[i].blocks);
    if (files[i].blocks == 0) {
      EXPECT_EQ(pinnedPages(ids[i]), 0u);
    }
  }
  Unpin(admin, "/tree");
  ASSERT_TRUE(awaitPreloads(2)) << "the unpin preload never ended";
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].path);
    EXPECT_EQ(pinnedPages(ids[i]), 0u);
  }
}

TEST_F(FileSystemActorSyncTest, ARemovedOrReplacedPinnedRootLeavesThePinsAndTheStoredSetting) {
  FsClient& admin = fs_.First();
  HandOverPreloadManager(admin);
  admin.CreateDir("/gone");
  admin.CreateDir("/replaced");
  admin.CreateDir("/kept");
  Pin(admin, "/gone");
  Pin(admin, "/replaced");
  Pin(admin, "/kept");
  ASSERT_EQ(PinnedRootIds(admin).size(), 3u);
  const FileId kept = LinkOf(admin, "/kept");

  CallExternal(0, admin.Actor(), &FileSystemSelf::ReportEntryRemoved, LinkOf(admin, "/gone"));
  EXPECT_EQ(PinnedRootIds(admin).size(), 2u);
  EXPECT_EQ(StoredPins(admin).size(), 2u);

  // A move onto a pinned root drops the replaced root; the moved entry, from
  // one unpinned place to another, stays unpinned.
  admin.CreateDir("/moved");
  FileSystemManagerBase::MoveEntryParams move;
  move.entry = LinkOf(admin, "/moved");
  move.entryType = FsEntry::Type::Dir;
  move.sourceParent = LinkId(FileId::Root());
  move.targetParent = LinkId(FileId::Root());
  move.replacedEntry = LinkOf(admin, "/replaced");
  move.replacedType = FsEntry::Type::Dir;
  move.sourceName = "moved";
  move.targetName = "replaced";
  CallExternal(0, admin.Actor(), &FileSystemSelf::ReportEntryMoved, move);
  EXPECT_EQ(PinnedRootIds(admin), std::vector<FileId>{kept});
  EXPECT_EQ(StoredPins(admin), Config::MultiString{kept.ToString()});
  EXPECT_FALSE(IsPinned(admin, "/moved"));
}

// ---- Reactions of the pins to changes ---------------------------------------------------------------

TEST_F(FileSystemActorSyncTest, PinnedDataTheCacheLetGoIsPinnedAgainAsItsObserverIsTold) {
  FsClient& admin = fs_.First();
  const ActorRef manager = HandOverPreloadManager(admin);
  // Without a pinned root the cache's repin starts nothing.
  CallExternal(0, admin.Actor(), &BlockStore::CacheObserver::RepinAll);
  admin.Probe();
  EXPECT_EQ(Preloaders(manager).first, 0u);

  admin.CreateDir("/tree");
  admin.WriteFile("/tree/one", std::string(3 * fs_test::kBlockSize, 'p'));
  const FileId id = IdOf(admin, "/tree/one");
  admin.FlushAll();
  admin.Chain().FlushToStorage();
  Pin(admin, "/tree");
  ASSERT_TRUE(AwaitEndedPreloaders(admin, manager, 1)) << "the pin preload never ended";
  ASSERT_GE(PinnedPages(admin, id), 3u);
  const ActorRef dataCache = admin.Chain().DataCache();

  // The current formats learn of changed data from the metadata: the
  // cache's word on one file starts nothing.
  CallExternal(0, dataCache, &BlockStore::CacheControl::Unpin, id);
  CallExternal(0, admin.Actor(), &BlockStore::CacheObserver::OnFileInvalidated, id);
  // New metadata of the file, named by the file's own id as the remote
  // updates name it: the file is pinned again.
  CallExternal(0, admin.Actor(), &FileSystemSelf::ReviewPinnedEntry, id, FsNotificationType::Metadata);
  ASSERT_TRUE(AwaitEndedPreloaders(admin, manager, 2)) << "the file was not pinned again";
  EXPECT_GE(PinnedPages(admin, id), 3u);

  // Everything let go, as the cache does when it repins all: the tree again.
  CallExternal(0, dataCache, &BlockStore::CacheControl::UnpinAll);
  ASSERT_EQ(PinnedPages(admin, id), 0u);
  CallExternal(0, admin.Actor(), &BlockStore::CacheObserver::RepinAll);
  ASSERT_TRUE(AwaitEndedPreloaders(admin, manager, 3)) << "the tree was not pinned again";
  EXPECT_GE(PinnedPages(admin, id), 3u);
  EXPECT_EQ(Preloaders(manager).first, 3u) << "one preload each: the pin, the file's, the tree's";
}

// Stale metadata found by the client's metadata store: everything the data
// cache held pinned is let go, and the pinned trees are fetched and pinned
// again from the metadata that replaced it.
TEST_F(FileSystemActorSyncTest, AfterStaleMetadataIsInvalidatedThePinnedTreesArePinnedAgain) {
  FsClient& admin = fs_.First();
  const ActorRef manager = HandOverPreloadManager(admin);
  admin.CreateDir("/tree");
  admin.CreateDir("/tree/sub");
  admin.WriteFile("/tree/one", std::string(3 * fs_test::kBlockSize, 'p'));
  admin.WriteFile("/tree/sub/two", std::string(2 * fs_test::kBlockSize, 'q'));
  const std::vector<FileId> ids = {IdOf(admin, "/tree/one"), IdOf(admin, "/tree/sub/two")};
  const std::vector<uint64_t> blocks = {3, 2};
  admin.FlushAll();
  admin.Chain().FlushToStorage();
  // Every preload has ended and every file of the tree is pinned whole,
  // within the tests' deadline.
  const auto awaitTreePinned = [&] {
    return test_support::PollFor(
        [&] {
          const auto [held, ended] = Preloaders(manager);
          bool pinned = held > 0 && ended == held;
          for (size_t i = 0; pinned && i < ids.size(); ++i) {
            pinned = PinnedPages(admin, ids[i]) >= blocks[i];
          }
          return pinned;
        },
        [&] { admin.Probe(); });
  };
  Pin(admin, "/tree");
  ASSERT_TRUE(awaitTreePinned()) << "the pin never ended";

  // The store tells its observers once a synchronisation has begun and the
  // stale metadata is reported, as its synchroniser reports it. The actor
  // logs the refresh of its ranges last, after it has asked for the pins.
  LogCapture log("FileSystem");
  admin.Chain().Synchronize();
  CallExternal(0, admin.Chain().MetaStore(), &ClientMetaStoreInternal::NotifyStaleMetadata);
  ASSERT_TRUE(log.WaitFor("Refreshing metadata ranges.", std::chrono::seconds(60))) << log.Joined();
  EXPECT_EQ(log.Count("Unpinned all pinned data."), 1);
  EXPECT_TRUE(awaitTreePinned()) << "the pinned tree was not pinned again: " << PinnedPages(admin, ids[0]) << " and "
                                 << PinnedPages(admin, ids[1]) << " pages";
  EXPECT_EQ(PinnedRootIds(admin), std::vector<FileId>{LinkOf(admin, "/tree")});
  EXPECT_EQ(StoredPins(admin), Config::MultiString{LinkOf(admin, "/tree").ToString()});

  // A second invalidation, told directly as the store tells it: it has
  // ended when the call answers, and it is not held off by the first.
  CallExternal(0, admin.Actor(), &StaleMetadataObserver::OnStaleMetadataInvalidated);
  EXPECT_EQ(log.Count("Unpinned all pinned data."), 2);
  EXPECT_TRUE(awaitTreePinned()) << "the second invalidation did not pin the tree again";
}

// While the host has the file system unmounted no pin fetches anything; the
// pins made meanwhile are fetched once it is mounted again.
TEST_F(FileSystemActorSyncTest, PinningWaitsWhileUnmountedAndResumesWhenTheMountOptionsAreApplied) {
  FsClient& admin = fs_.First();
  const ActorRef manager = HandOverPreloadManager(admin);
  admin.CreateDir("/tree");
  admin.WriteFile("/tree/one", std::string(3 * fs_test::kBlockSize, 'p'));
  const FileId id = IdOf(admin, "/tree/one");
  admin.FlushAll();
  admin.Chain().FlushToStorage();

  CallExternal(0, admin.Actor(), &FileSystemControl::DisableNotifications, std::optional<MountError>());
  Pin(admin, "/tree");
  EXPECT_TRUE(IsPinned(admin, "/tree/one"));
  EXPECT_EQ(StoredPins(admin), Config::MultiString{LinkOf(admin, "/tree").ToString()});
  // A preload the pin had started would have reached the manager before the
  // pin answered.
  EXPECT_EQ(Preloaders(manager).first, 0u) << "a pin fetched while unmounted";
  EXPECT_EQ(PinnedPages(admin, id), 0u);

  CallExternal(0, admin.Actor(), &FileSystemControl::ApplyMountOptions, MountOptions{});
  ASSERT_TRUE(AwaitEndedPreloaders(admin, manager, 1)) << "the pin was not fetched after the mount";
  EXPECT_GE(PinnedPages(admin, id), 3u);
}

}  // namespace
