// How the snapshots actor keeps its tables: the key store's list at start
// and at every reload, single notifications as the key store posts them to
// the actor, the synchronisation operations, the share list handed to the
// children, and the children it makes on first need. Over the real client
// metadata store of a kelsum at the hub for tests.
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorState.h"
#include "Actors/ActorSystem.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "ConfigManager/Configurable.h"
#include "FileStoreChain.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
#include "FileSystem/Actor/FileSystemActorRecords.h"
#include "FileSystem/Auth/Interface/AccessChangeObserver.h"
#include "FileSystem/Snapshots/SnapshotsFileSystemActor.h"
#include "FileSystemActorChain.h"
#include "HostOSRecorder.h"
#include "LogCapture.h"
#include "BoundedCall.h"
#include "DevSupport/DebugPointManager.h"
#include "ScopedDebugPoints.h"
#include "MetaStore/Interface/SnapshotManager.h"
#include "Metadata/DirReaderCommon.h"
#include "MetaStore/Interface/StaleMetadata.h"
#include "SnapshotsView.h"
#include "ThrownBy.h"
#include "TestDeadline.h"
#include "MissingPrerequisite.h"

namespace {

using fs_test::FileSystemActorChain;
using snapshots_test::HubSnapshots;
using snapshots_test::Path;
using snapshots_test::SnapshotsView;

constexpr int kWarning = 4;
constexpr int kNotice = 5;
constexpr int kDebug = 7;

SnapshotObservable::SnapshotEntry Entry(uint32_t id, uint8_t state, const std::string& name, bool synced,
                                        uint64_t time = 1000) {
  SnapshotObservable::SnapshotEntry entry;
  entry.info.id = id;
  entry.info.state = state;
  entry.info.label = name;
  entry.info.creationTime = time;
  entry.synced = synced;
  return entry;
}

constexpr uint8_t kActive = 1;
constexpr uint8_t kDeleted = 3;

class SnapshotsNotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!chain_.Ready()) {
      ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server of the tests is not installed (./dev deps)";
    }
    client_ = &chain_.First();
    hub_ = std::make_unique<HubSnapshots>(chain_.Peers());
    host_ = std::make_shared<host_test::HostOSRecorder>();
  }
  void TearDown() override {
    view_.reset();
    hub_.reset();
  }

  void StartView() { view_ = std::make_unique<SnapshotsView>(*client_, host_); }

  /// As the key store posts a notification: a one-way call at priority 0.
  void Notify(const SnapshotObservable::SnapshotEntry& entry) {
    CallExternal(0, view_->Actor(), &SnapshotObserver::OnSnapshotChanged, entry);
  }

  /// A snapshot of the client's files taken at the hub, and the client has
  /// heard of it.
  SnapshotInfo TakeSnapshot(const std::string& name) {
    client_->FlushAll();
    client_->Chain().FlushToStorage();
    client_->Chain().Synchronize();
    const SnapshotInfo taken = hub_->Create(name);
    if (view_ != nullptr) {
      view_->SyncAndProbe();
    } else {
      client_->Chain().Synchronize();
    }
    return taken;
  }

  ActorRef Actor() const { return view_->Actor(); }
  ActorRef GetFSActor(uint32_t id) const {
    return CallExternal(0, view_->Actor(), &SnapshotActorProvider::GetFSActor, id);
  }

  FileSystemActorChain chain_;
  fs_test::FsClient* client_ = nullptr;
  std::unique_ptr<HubSnapshots> hub_;
  std::shared_ptr<host_test::HostOSRecorder> host_;
  std::unique_ptr<SnapshotsView> view_;
};

TEST_F(SnapshotsNotificationsTest, TheStartLoadsTheKeyStoresSnapshotsAndTellsTheHostOfEach) {
  client_->WriteFile(Path("a.txt"), "one");
  const SnapshotInfo first = TakeSnapshot("first");
  const SnapshotInfo second = TakeSnapshot("");
  LogCapture log("SnapshotsFileSystem");
  StartView();
  const std::string firstName = "Snapshot " + std::to_string(first.id) + " first";
  const std::string secondName = "Snapshot " + std::to_string(second.id);
  EXPECT_EQ(view_->Names(Path()), (std::vector<std::string>{firstName, secondName}));
  EXPECT_EQ(log.Count(kDebug, "Loaded 2 fully synced snapshots. "), 1) << log.Joined();
  const std::string id3 = FileId::ReservedId3().ToString();
  EXPECT_EQ(host_->Calls(),
            (std::vector<std::string>{"changed " + firstName + " " + id3, "metadata " + firstName,
                                      "changed " + secondName + " " + id3, "metadata " + secondName}));
}

TEST_F(SnapshotsNotificationsTest, NotificationsAddReplaceAndRemoveOneSnapshotEach) {
  StartView();
  const std::string id3 = FileId::ReservedId3().ToString();
  LogCapture log("SnapshotsFileSystem");
  // Present but still syncing: nothing, whether absent or shown.
  Notify(Entry(5, kActive, "", false));
  EXPECT_TRUE(view_->Names(Path()).empty());
  Notify(Entry(5, kActive, "", true, 5000));
  Notify(Entry(4, kActive, "", true, 4000));
  EXPECT_EQ(view_->Names(Path()), (std::vector<std::string>{"Snapshot 4", "Snapshot 5"}));
  EXPECT_EQ(host_->Calls(), (std::vector<std::string>{"changed Snapshot 5 " + id3, "metadata Snapshot 5",
                                                      "changed Snapshot 4 " + id3, "metadata Snapshot 4"}));
  Notify(Entry(5, kActive, "", false));
  EXPECT_EQ(view_->Names(Path()), (std::vector<std::string>{"Snapshot 4", "Snapshot 5"}));
  // The root's few entries come at once, whatever a partial listing asks.
  const ReadDirResult partial =
      CallExternal(0, Actor(), &FileSystem::ReadDirPartial, Path("/"), Tuple(), uint64_t{1});
  ASSERT_EQ(partial.entries.size(), 2u);
  EXPECT_EQ(partial.entries[0].name, "Snapshot 4");
  EXPECT_EQ(partial.continuation.Size(), 0u);
  EXPECT_FALSE(CallExternal(0, Actor(), &FileSystem::IsDirEmpty, Path()));
  // The root carries the highest id's time.
  EXPECT_EQ(CallExternal(0, Actor(), &FileSystem::GetEntry, Path(), FileSystem::GetFlags::Type{0}).updateTime,
            5000u);

  // A new name replaces the directory; the old name still leads to it.
  Notify(Entry(4, kActive, "Weekly", true, 4000));
  EXPECT_EQ(view_->Names(Path()), (std::vector<std::string>{"Snapshot 4 Weekly", "Snapshot 5"}));
  for (const char* name : {"Snapshot 4", "snapshot 4 WEEKLY"}) {
    const FsEntry entry = CallExternal(0, Actor(), &FileSystem::GetEntry, Path(name), FileSystem::GetFlags::Type{0});
    EXPECT_EQ(entry.snapshotId, 4u) << name;
    EXPECT_EQ(entry.name, "Snapshot 4 Weekly") << name;
  }

  host_->Clear();
  Notify(Entry(4, kDeleted, "", false));
  Notify(Entry(5, kDeleted, "", false));
  EXPECT_TRUE(view_->Names(Path()).empty());
  EXPECT_EQ(host_->Calls(),
            (std::vector<std::string>{"removed Snapshot 4 Weekly " + id3, "removed Snapshot 5 " + id3}));
  // The earlier name's key outlives the snapshot: the root is not empty to
  // IsDirEmpty, though it lists nothing, and that key names no snapshot.
  EXPECT_FALSE(CallExternal(0, Actor(), &FileSystem::IsDirEmpty, Path()));
  ThrownBy<InvalidPathException>(
      [&] { CallExternal(0, Actor(), &FileSystem::GetEntry, Path("Snapshot 4"), FileSystem::GetFlags::Type{0}); });

  host_->Clear();
  Notify(Entry(4, kDeleted, "", false));
  view_->Probe();
  EXPECT_EQ(log.Count(kWarning, "Received notification for non-existing snapshot 4"), 1) << log.Joined();
  EXPECT_TRUE(host_->Calls().empty());
}

TEST_F(SnapshotsNotificationsTest, AReloadTakesTheKeyStoresListAgainWithoutTellingTheHostOfWhatWent) {
  client_->WriteFile(Path("a.txt"), "one");
  const SnapshotInfo real = TakeSnapshot("real");
  StartView();
  const std::string realName = "Snapshot " + std::to_string(real.id) + " real";
  Notify(Entry(real.id + 50, kActive, "ghost", true));
  EXPECT_EQ(view_->Names(Path()).size(), 2u);
  host_->Clear();
  LogCapture log("SnapshotsFileSystem");
  CallExternal(0, Actor(), &FileSystem::SyncAll, std::stop_token());
  EXPECT_EQ(view_->Names(Path()), std::vector<std::string>{realName});
  EXPECT_EQ(log.Count(kNotice, "Sync requested..."), 1);
  EXPECT_EQ(log.Count(kNotice, "Sync completed."), 1);
  // Only what the list holds is reported again.
  for (const std::string& call : host_->Calls()) {
    EXPECT_EQ(call.find("ghost"), std::string::npos) << call;
  }

  // The stale-metadata notice reloads the same way.
  Notify(Entry(real.id + 60, kActive, "ghost", true));
  CallExternal(0, Actor(), &StaleMetadataObserver::OnStaleMetadata);
  EXPECT_EQ(view_->Names(Path()), std::vector<std::string>{realName});
}

TEST_F(SnapshotsNotificationsTest, ASyncWhileSynchronisationIsSuspendedFailsAndChangesNothing) {
  StartView();
  Notify(Entry(9, kActive, "kept", true));
  CallExternal(0, Actor(), &FileSystem::SuspendSync);
  LogCapture log("SnapshotsFileSystem");
  const Thrown thrown =
      ThrownBy<InvalidStateException>([&] { CallExternal(0, Actor(), &FileSystem::SyncAll, std::stop_token()); });
  EXPECT_EQ(thrown.message, "Metadata synchronization is currently turned off");
  EXPECT_EQ(view_->Names(Path()), std::vector<std::string>{"Snapshot 9 kept"});
  EXPECT_EQ(log.Count("Sync completed."), 0);
  ThrownBy<InvalidStateException>([&] { CallExternal(0, Actor(), &FileSystem::Sync, std::vector<FileId>{}); });
  CallExternal(0, Actor(), &FileSystem::ResumeSync);

  CallExternal(0, Actor(), &FileSystem::SyncFolder, FileId(), FileSystem::SyncDirection::Both);
  CallExternal(0, Actor(), &FileSystem::Sync, std::vector<FileId>{FileId::Root()});
  EXPECT_EQ(log.Count(kDebug, "Sync requested for folder <nil> ..."), 1) << log.Joined();
  EXPECT_EQ(log.Count(kDebug, "Sync completed for folder <nil>"), 1);
  EXPECT_EQ(log.Count(kDebug, "Sync requested for [ " + FileId::Root().ToString() + "] ..."), 1) << log.Joined();
  // Neither reloads: the snapshot only a notification told of stays.
  EXPECT_EQ(view_->Names(Path()), std::vector<std::string>{"Snapshot 9 kept"});
}

TEST_F(SnapshotsNotificationsTest, ASyncWhoseCallerGivesUpEndsWhileThePassStillWaitsAndTheNextSyncCompletes) {
  client_->WriteFile(Path("a.txt"), "one");
  StartView();
  // The pass waits before its push for as long as the condition holds, as
  // it waits for a hub that does not answer.
  ScopedDebugPoints points({"PauseRemoteSync"});
  const auto release = [] {
    DebugPointManager::Instance().GetControl()->ResetCondition("PauseRemoteSync");
    return true;
  };
  LogCapture log("SnapshotsFileSystem");
  std::stop_source withdrawal;
  std::future<void> sync = MakeExternalCall(0, Actor(), &FileSystem::SyncAll, withdrawal.get_token());
  ASSERT_TRUE(log.WaitFor("Sync requested...", test_support::kDeadline));
  withdrawal.request_stop();
  ThrownBy<BlockStore::OperationCanceledException>([&] {
    test_support::FinishCall(std::move(sync), "The withdrawn sync", "the pass held before its push", release,
                             __FILE__, __LINE__);
  });
  EXPECT_EQ(log.Count(kNotice, "Sync withdrawn while it waited for the metadata's synchronisation."), 1)
      << log.Joined();
  EXPECT_EQ(log.Count("Sync completed."), 0);

  release();
  CallExternal(0, Actor(), &FileSystem::SyncAll, std::stop_token());
  EXPECT_EQ(log.Count(kNotice, "Sync completed."), 1) << log.Joined();
}

TEST_F(SnapshotsNotificationsTest, ChildrenAreMadeOnFirstNeedAndOutliveTheirSnapshot) {
  client_->WriteFile(Path("a.txt"), "in the snapshot");
  StartView();
  const SnapshotInfo taken = TakeSnapshot("");
  const std::string name = "Snapshot " + std::to_string(taken.id);
  // Listing the root makes no child.
  EXPECT_EQ(view_->Names(Path()), std::vector<std::string>{name});
  EXPECT_TRUE(view_->BuiltFileStores().empty());
  EXPECT_EQ(view_->ReadFile(Path(name) / "a.txt"), "in the snapshot");
  EXPECT_EQ(view_->BuiltFileStores(), std::vector<uint32_t>{taken.id});
  const ActorRef child = GetFSActor(taken.id);
  EXPECT_EQ(child->GetUri(), "FileSystemActor" + std::to_string(taken.id));
  EXPECT_EQ(view_->ReadFile(Path(name) / "A.TXT"), "in the snapshot");
  EXPECT_EQ(GetFSActor(taken.id), child);
  EXPECT_EQ(view_->BuiltFileStores(), std::vector<uint32_t>{taken.id});

  // Gone from the tree, the snapshot's child still serves requests by id.
  const FileHandle handle = CallExternal(0, Actor(), &FileSystem::Open, Path(name) / "a.txt", DesiredAccess::kRead,
                                         FileSystem::LockingOptions{}, false);
  EXPECT_EQ(handle.snapshotId, taken.id);
  Notify(Entry(taken.id, kDeleted, "", false));
  EXPECT_TRUE(view_->Names(Path()).empty());
  EXPECT_EQ(GetFSActor(taken.id), child);
  const FsEntry byId = CallExternal(0, Actor(), &FileSystem::GetEntryById,
                                    FileContext{handle.linkId, handle.fileId, handle.snapshotId});
  EXPECT_EQ(byId.fileId, handle.fileId);
  ThrownBy<InvalidPathException>([&] { view_->ReadFile(Path(name) / "a.txt"); });

  // An id the tables never held gets its file store, then fails; the file
  // store is not made twice.
  const uint32_t never = taken.id + 100;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Thrown thrown = ThrownBy<InvalidPathException>([&] { GetFSActor(never); });
    EXPECT_EQ(thrown.extras, std::vector<std::string>{std::to_string(never)});
  }
  EXPECT_EQ(view_->BuiltFileStores(), (std::vector<uint32_t>{taken.id, never}));
}

TEST_F(SnapshotsNotificationsTest, SettingsReachEverySnapshotsChild) {
  client_->WriteFile(Path("a.txt"), "x");
  StartView();
  const SnapshotInfo first = TakeSnapshot("");
  const SnapshotInfo second = TakeSnapshot("");
  view_->ReadDir(Path("Snapshot " + std::to_string(second.id)));
  // Shares go to the children that exist; none is made for them.
  CallExternal(0, Actor(), &Auth::AccessChangeObserver::OnAccessChanged, client_->Shares());
  view_->Probe();
  EXPECT_EQ(view_->BuiltFileStores(), std::vector<uint32_t>{second.id});
  // The settings go to every snapshot, making the children that are missing.
  CallExternal(0, Actor(), &Config::Configurable::ApplySettings, Config::SettingList{});
  EXPECT_EQ(view_->BuiltFileStores(), (std::vector<uint32_t>{second.id, first.id}));
  const Config::EffectiveConfigMap lowest =
      CallExternal(0, GetFSActor(first.id), &Config::Configurable::GetSettings);
  const Config::EffectiveConfigMap answered = CallExternal(0, Actor(), &Config::Configurable::GetSettings);
  ASSERT_FALSE(lowest.empty());
  std::vector<std::string> keys;
  std::vector<std::string> lowestKeys;
  for (const auto& [key, value] : answered) {
    keys.push_back(key + "=" + value.evalDefault.value_or("-"));
  }
  for (const auto& [key, value] : lowest) {
    lowestKeys.push_back(key + "=" + value.evalDefault.value_or("-"));
  }
  EXPECT_EQ(keys, lowestKeys);
  EXPECT_TRUE(CallExternal(0, Actor(), &Config::Configurable::GetExtraSettings).empty());
}

TEST_F(SnapshotsNotificationsTest, ThePerformanceSumsTheChildrensNotificationCountersAfresh) {
  client_->WriteFile(Path("a.txt"), "x");
  StartView();
  const SnapshotInfo first = TakeSnapshot("");
  const SnapshotInfo second = TakeSnapshot("");
  // Reads below one snapshot, so that its child has counted work.
  EXPECT_EQ(view_->ReadFile(Path("Snapshot " + std::to_string(first.id)) / "a.txt"), "x");
  const FileSystemPerformance total = CallExternal(0, Actor(), &FileSystem::GetPerformance);
  // Every snapshot got its child.
  EXPECT_EQ(view_->BuiltFileStores(), (std::vector<uint32_t>{first.id, second.id}));
  OsNotificationStats expected;
  for (const uint32_t id : {first.id, second.id}) {
    const FileSystemPerformance own = CallExternal(0, GetFSActor(id), &FileSystem::GetPerformance);
    expected.inFlight += own.notifications.inFlight;
    for (size_t i = 0; i < own.notifications.processed.size(); ++i) {
      expected.processed[i] += own.notifications.processed[i];
      expected.pending[i] += own.notifications.pending[i];
    }
  }
  EXPECT_EQ(total.notifications.processed, expected.processed);
  EXPECT_EQ(total.notifications.pending, expected.pending);
  EXPECT_EQ(total.notifications.inFlight, expected.inFlight);
  // Nothing but the notification counters is summed.
  EXPECT_EQ(total.all.count, 0u);
  EXPECT_EQ(total.opens.count, 0u);
  EXPECT_EQ(total.totalBytesRead, 0u);
  // Nothing accumulates from one call to the next.
  const FileSystemPerformance again = CallExternal(0, Actor(), &FileSystem::GetPerformance);
  EXPECT_EQ(again.notifications.processed, total.notifications.processed);
}

TEST_F(SnapshotsNotificationsTest, RequestsThatMeetWhileASnapshotsChildIsMadeShareOneChild) {
  client_->CreateDir(Path("docs"));
  client_->WriteFile(Path("docs/a.txt"), "shared");
  // A user who holds one share: a child finds the share's place in the tree
  // while it is made, which awaits the metadata store.
  const ShareAccess share = chain_.ShareOf(Path("docs"), Permissions{1, 2}, "docs");
  TakeSnapshot("");
  client_ = &chain_.AddUser(ShareAccessList{share});
  client_->Chain().Synchronize();
  StartView();
  const SnapshotInfo taken = hub_->List().back();
  const Path file = Path("Snapshot " + std::to_string(taken.id)) / "docs/a.txt";
  // Both are in the actor's mailbox before it serves the first; making the
  // child awaits the metadata store, during which the second one runs.
  std::vector<std::future<FsEntry>> answers;
  for (int i = 0; i < 3; ++i) {
    answers.push_back(MakeExternalCall(0, Actor(), &FileSystem::GetEntry, file, FileSystem::GetFlags::Type{0}));
  }
  for (std::future<FsEntry>& answer : answers) {
    EXPECT_EQ(answer.get().size, 6u);
  }
  EXPECT_EQ(view_->BuiltFileStores(), std::vector<uint32_t>{taken.id});
  EXPECT_EQ(view_->ReadFile(file), "shared");
}

TEST_F(SnapshotsNotificationsTest, AStopWhoseKeyStoreIsGoneStillStops) {
  // A metadata store of its own, which stops before the actor, as when a
  // client goes down out of order: the flush and the withdrawals fail.
  const ActorRef keyStore = chain_.Peers().AddMetaStore(9);
  view_ = std::make_unique<SnapshotsView>(*client_, host_, snapshots_test::MountSettings(), keyStore);
  Notify(Entry(3, kActive, "", true));
  chain_.Peers().HubClientSystem().StopActor(keyStore, test_support::kDeadline);
  LogCapture log("SnapshotsFileSystem");
  const ActorRef actor = Actor();
  view_.reset();
  EXPECT_EQ(actor->GetState(), ActorState::STOPPED);
  // The flush's failure at debug level, the withdrawals' at warning level.
  EXPECT_EQ(log.Count(kDebug, "What: ActorStoppedException"), 1) << log.Joined();
  EXPECT_EQ(log.Count(kWarning, "What: ActorStoppedException"), 1) << log.Joined();
}

TEST_F(SnapshotsNotificationsTest, NewSharesReachTheChildrenThatExistAndThoseMadeLater) {
  client_->CreateDir(Path("docs"));
  client_->CreateDir(Path("more"));
  client_->WriteFile(Path("more/b.txt"), "b");
  const ShareAccess docs = chain_.ShareOf(Path("docs"), Permissions{1, 2}, "docs");
  const ShareAccess more = chain_.ShareOf(Path("more"), Permissions{1, 2}, "more");
  const SnapshotInfo first = TakeSnapshot("");
  const SnapshotInfo second = TakeSnapshot("");
  client_ = &chain_.AddUser(ShareAccessList{docs});
  client_->Chain().Synchronize();
  StartView();
  const Path firstDir("Snapshot " + std::to_string(first.id));
  const Path secondDir("Snapshot " + std::to_string(second.id));
  EXPECT_EQ(view_->Names(firstDir), std::vector<std::string>{"docs"});
  EXPECT_EQ(view_->BuiltFileStores(), std::vector<uint32_t>{first.id});

  CallExternal(0, Actor(), &Auth::AccessChangeObserver::OnAccessChanged, ShareAccessList{docs, more});
  // No child is made for the new shares; the one that exists takes them,
  // rebuilding its tree on turns of its own, which probes let pass.
  EXPECT_EQ(view_->BuiltFileStores(), std::vector<uint32_t>{first.id});
  const ActorRef child = GetFSActor(first.id);
  std::vector<std::string> names;
  test_support::PollFor(
      [&] {
        names = view_->Names(firstDir);
        std::sort(names.begin(), names.end());
        return names.size() == 2;
      },
      [&] { static_cast<void>(CallExternal(-5, child, &FileSystemControl::GetHostFlag)); });
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "more"}));
  // A child made afterwards is made with them.
  names = view_->Names(secondDir);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "more"}));
  EXPECT_EQ(view_->ReadFile(secondDir / "more/b.txt"), "b");
}

TEST_F(SnapshotsNotificationsTest, AFailedStartTakesItsStaleMetadataRegistrationBack) {
  // The key store is gone when the actor starts; the synchroniser is not.
  const ActorRef keyStore = chain_.Peers().AddMetaStore(9);
  chain_.Peers().HubClientSystem().StopActor(keyStore, test_support::kDeadline);
  const ActorRef synchronizer = client_->Chain().MetaStore();
  // Registrations are numbered one after the other: two of the test's own
  // around the start show the number the actor's registration took.
  const uint32_t before = CallExternal(0, synchronizer, &StaleMetadata::RegisterStaleMetaObserver, client_->Actor());
  ThrownBy<ActorStoppedException>(
      [&] { SnapshotsView failed(*client_, host_, snapshots_test::MountSettings(), keyStore, synchronizer); });
  const uint32_t after = CallExternal(0, synchronizer, &StaleMetadata::RegisterStaleMetaObserver, client_->Actor());
  ASSERT_EQ(after, before + 2);
  const Thrown gone = ThrownBy<InvalidArgumentException>(
      [&] { CallExternal(0, synchronizer, &StaleMetadata::DeregisterStaleMetaObserver, before + 1); });
  EXPECT_EQ(gone.message, "Invalid registration id");
  for (const uint32_t id : {before, after}) {
    CallExternal(0, synchronizer, &StaleMetadata::DeregisterStaleMetaObserver, id);
  }
}

}  // namespace
