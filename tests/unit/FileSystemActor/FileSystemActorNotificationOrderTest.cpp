// What the host of one client hears of another client's changes, through the
// file-system actors of both over the real chain (the client metadata stores
// on LMDB synchronised with the hub for tests, the file stores and data
// caches over the S3 server of the tests): the entries named as the tree
// knows them, at the paths the mount shows, in the order the changes were
// made.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/ResumableActorHostBase.h"
#include "Common/Utils/ScopedAction.h"
#include "DevSupport/DebugPointManager.h"
#include "FileSystem/Actor/FileSystemActor.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
#include "FileSystem/Preloader/PreloadManager.h"
#include "MetaStore/Interface/MetaStoreControlInternal.h"
#include "MetaStore/Interface/SynchronizerControl.h"
#include "MetaStore/MetaStore/MetaStoreNotifier.h"
#include "MetaStore/MetaStore/MetaStoreRecords.h"
#include "CallableTestSupport.h"
#include "FileStoreChain.h"
#include "FileSystemActorChain.h"
#include "HostOSRecorder.h"
#include "ParkingHold.h"
#include "ScopedDebugPoints.h"
#include "TestDeadline.h"

namespace {

using fs_test::FileSystemActorChain;
using fs_test::FsClient;
using fs_test::Path;
using host_test::HostOSRecorder;

class FileSystemActorNotificationOrderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps"; }

  /// The administrator's client whose actor tells `host`, notifications on.
  FsClient& Observer(const std::shared_ptr<HostOSRecorder>& host) {
    fs_test::FsClientOptions options;
    options.node = 2;
    options.hostOS = host;
    FsClient& client = fs_.AddClient(options);
    CallExternal(0, client.Actor(), &FileSystemControl::EnableNotifications, std::string());
    return client;
  }

  /// What `from` changed reaches `to`, whose actor has told its host all it
  /// raised.
  void Deliver(FsClient& from, FsClient& to) {
    fs_.Sync(from, to);
    ASSERT_TRUE(to.Settle());
  }

  static FsEntry Entry(FsClient& client, const Path& path) {
    return CallExternal(0, client.Actor(), &FileSystem::GetEntry, path, FileSystem::GetFlags::Type{0});
  }

  FileSystemActorChain fs_;
};

/// The lines of `calls` that `expected` holds, each at its first
/// occurrence: a change told again later (the metadata cache reports what
/// it fetches anew) does not move it.
std::vector<std::string> FirstHeard(const std::vector<std::string>& calls,
                                    const std::vector<std::string>& expected) {
  std::vector<std::string> heard;
  for (const std::string& line : calls) {
    if (std::find(expected.begin(), expected.end(), line) != expected.end() &&
        std::find(heard.begin(), heard.end(), line) == heard.end()) {
      heard.push_back(line);
    }
  }
  return heard;
}

TEST_F(FileSystemActorNotificationOrderTest, AnotherClientsChangesReachTheHostInTheOrderTheyWereMade) {
  FsClient& writer = fs_.First();
  const auto host = std::make_shared<HostOSRecorder>();
  FsClient& observer = Observer(host);
  writer.CreateDir("/docs");
  for (const char* name : {"/docs/old1.txt", "/docs/old2.txt", "/docs/old3.txt"}) {
    writer.WriteFile(name, "before");
  }
  Deliver(writer, observer);
  host->Clear();

  // Each change reaches the hub on its own; the observer takes them all at
  // once, so that the later ones are under way while the host is still being
  // told of the earlier ones.
  const auto step = [&](const std::function<void()>& change) {
    change();
    writer.FlushAll();
    writer.Chain().FlushToStorage();
    writer.Chain().Synchronize();
  };
  step([&] { writer.WriteFile("/docs/new.txt", "new"); });
  step([&] {
    const FileHandle opened = writer.Open("/docs/old1.txt", DesiredAccess::kWrite);
    writer.Write(opened, 6, " and after");
    writer.Close(opened);
  });
  step([&] {
    CallExternal(0, writer.Actor(), &FileSystem::Move, Path("/docs/old2.txt"), Path("/docs/renamed.txt"), false);
  });
  step([&] { CallExternal(0, writer.Actor(), &FileSystem::Delete, Path("/docs/old3.txt")); });
  step([&] { writer.CreateDir("/docs/sub"); });
  step([&] { writer.WriteFile("/docs/sub/deep.txt", "deep"); });
  Deliver(writer, observer);

  // The host hears of entries by their own ids, at the paths the mount shows.
  const auto id = [&](const char* path) { return Entry(observer, path).fileId.ToString(); };
  const std::string old2 = id("/docs/renamed.txt");
  const std::vector<std::string> expected = {
      "changed docs/new.txt " + id("/docs/new.txt"),
      "metadata docs/old1.txt",
      "removed docs/old2.txt " + old2,
      "changed docs/renamed.txt " + old2,
      "changed docs/sub " + id("/docs/sub"),
      "changed docs/sub/deep.txt " + id("/docs/sub/deep.txt"),
  };
  const std::vector<std::string> calls = host->Calls();
  EXPECT_EQ(FirstHeard(calls, expected), expected) << testing::PrintToString(calls);
  // The deleted entry's id is gone with it: its removal is told by name,
  // after the rename and before the new directory.
  const auto at = [&](const std::string& line) {
    return std::find(calls.begin(), calls.end(), line) - calls.begin();
  };
  const auto removal = std::find_if(calls.begin(), calls.end(), [](const std::string& line) {
    return line.rfind("removed docs/old3.txt ", 0) == 0;
  });
  ASSERT_NE(removal, calls.end()) << testing::PrintToString(calls);
  EXPECT_GT(removal - calls.begin(), at(expected[3]));
  EXPECT_LT(removal - calls.begin(), at(expected[4]));
}

/// Parks every batch of remote updates an actor begins while held, so that
/// the batches behind it fill the queue. The batch's call parks; the actor
/// goes on taking messages.
ParkingHold& RemoteBatchHold() {
  static const std::shared_ptr<ParkingHold> hold = ParkingHold::Register("HoldRemoteUpdateBatch");
  return *hold;
}

TEST_F(FileSystemActorNotificationOrderTest,
       ABurstOfTenThousandRemoteCreatesWaitsInABoundedQueueAndEveryOneIsHeard) {
  constexpr int kFiles = 10000;
  FsClient& writer = fs_.First();
  const auto host = std::make_shared<HostOSRecorder>();
  FsClient& observer = Observer(host);
  writer.CreateDir("/burst");
  Deliver(writer, observer);
  host->Clear();
  for (int n = 0; n < kFiles; ++n) {
    writer.Close(writer.Create("/burst/f" + std::to_string(n)));
  }

  // The burst reaches the hub before anything is held, so that the held
  // pull below waits only for the check, never for the push.
  writer.FlushAll();
  writer.Chain().FlushToStorage();
  writer.Chain().Synchronize();

  // The observer's first batch of the burst is held: without a bound, every
  // later one would wait in its queue. The pull stays unanswered while the
  // batch is held, so its wait is bounded only from the release on.
  ParkingHold& hold = RemoteBatchHold();
  hold.Hold();
  ScopedDebugPoints points;
  points.Arm("FileSystem.ProcessRemoteUpdates", hold.GetName(), 0);
  ActorRef observerStore = observer.Chain().MetaStore();
  std::future<void> pull = MakeExternalCall(0, observerStore, &SynchronizerControl::Synchronize);
  ScopedAction released([&] {
    hold.Release();
    pull.wait_for(test_support::kDeadline);
  });
  const auto performance = [&] { return CallExternal(0, observer.Actor(), &FileSystem::GetPerformance); };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Every batch of a create holds a handful of updates: the queue may pass
  // its bound by the few batches the metadata store has unanswered, while
  // without the bound it would take most of the burst's tens of thousands.
  constexpr size_t kMostQueued = FileSystemActor::kMaxQueuedRemoteUpdates + MetaStoreNotifier::kMaxUnanswered * 16;
  AsyncMethodThrottlerStats held = performance().remoteUpdates.queue;
  while (held.heldBack == 0 && held.queuedUnits <= kMostQueued && std::chrono::steady_clock::now() < deadline) {
    held = performance().remoteUpdates.queue;
  }
  EXPECT_GT(held.heldBack, 0u) << "queued updates " << held.queuedUnits;
  released.Disarm();
  hold.Release();
  // The pull ends once the whole burst has been handed to the observer's
  // bounded queue, at the pace the actor takes batches out of it: it is
  // waited for as long as the actor makes progress, and bounded from the
  // first deadline in which it made none. Under load one batch of merged
  // updates can outlast a deadline, so the host's notifications, one per
  // entry as the actor works through a batch, count as progress too.
  const auto progress = [&] { return performance().remoteUpdates.queue.told + host->Calls().size(); };
  for (auto made = progress(); pull.wait_for(test_support::kDeadline) != std::future_status::ready;) {
    const auto now = progress();
    if (now == made) {
      break;
    }
    made = now;
  }
  callable_test::FinishRunnerCall(std::move(pull), observer.Chain().MetaStoreSystem(), observerStore, __FILE__,
                                  __LINE__);
  observer.Chain().AwaitInvalidations();
  // The host takes its tens of thousands of notifications slowly; each
  // settling round is bounded, the number of rounds far above any run's.
  bool settled = false;
  for (int round = 0; round < 100 && !settled; ++round) {
    settled = observer.Settle();
  }
  ASSERT_TRUE(settled);

  const FileSystemPerformance after = performance();
  const AsyncMethodThrottlerStats& queue = after.remoteUpdates.queue;
  const MetaStorePerf store =
      CallExternal(0, observer.Chain().MetaStore(), &MetaStoreControlInternal::GetMetaStorePerf);
  // The rest of the burst waited at the metadata store, within the one
  // fetch that brought it.
  EXPECT_GT(store.notificationUpdatesWaitingPeak, 0u);
  std::cout << "updates waiting at the metadata store, peak " << store.notificationUpdatesWaitingPeak
            << ", fetches held " << store.notificationWaits << "; queued updates peak " << queue.unitsHighWater
            << ", answers held back " << queue.heldBack << ", batches processed " << queue.told << ", merged "
            << queue.merged << ", largest batch " << after.remoteUpdates.largestBatch << "\n";
  EXPECT_LE(queue.unitsHighWater, kMostQueued);
  EXPECT_GE(queue.unitsHighWater, FileSystemActor::kMaxQueuedRemoteUpdates);
  EXPECT_EQ(queue.queuedUnits, 0u);
  EXPECT_EQ(queue.failed, 0u);
  // Nothing was dropped on the way: the host heard of every file.
  std::set<std::string> heard;
  for (const std::string& line : host->Calls()) {
    const std::string prefix = "changed burst/";
    if (line.rfind(prefix, 0) == 0) {
      heard.insert(line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size()));
    }
  }
  EXPECT_EQ(heard.size(), static_cast<size_t>(kFiles));
}

TEST_F(FileSystemActorNotificationOrderTest, DeletionsInsideADirectoryAnotherClientMovedAreEachHeard) {
  FsClient& writer = fs_.First();
  const auto host = std::make_shared<HostOSRecorder>();
  FsClient& observer = Observer(host);
  writer.CreateDir("/docs");
  for (const char* name : {"/docs/a.txt", "/docs/b.txt", "/docs/c.txt", "/docs/e.txt"}) {
    writer.WriteFile(name, "text");
  }
  Deliver(writer, observer);
  // The observer has read the tree, so that its cache takes its changes.
  for (const char* dir : {"/", "/docs"}) {
    static_cast<void>(CallExternal(0, observer.Actor(), &FileSystem::ReadDir, Path(dir)));
  }
  const auto pending = [&] {
    return CallExternal(0, observer.Actor(), &FileSystem::GetPerformance).remoteUpdates.deletedDirectoriesPending;
  };

  // The move's deletion of the old entry is no deletion of the directory:
  // nothing of it stays pending once the move is processed.
  CallExternal(0, writer.Actor(), &FileSystem::Move, Path("/docs"), Path("/moved"), false);
  Deliver(writer, observer);
  EXPECT_EQ(pending(), 0u);
  std::map<std::string, std::string> ids;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    ids[name] = Entry(observer, Path("/moved") / name).fileId.ToString();
  }
  host->Clear();

  // Each deletion in the moved directory reaches the observer's listing and
  // its host, in a batch of its own and two in one.
  CallExternal(0, writer.Actor(), &FileSystem::Delete, Path("/moved/a.txt"));
  Deliver(writer, observer);
  CallExternal(0, writer.Actor(), &FileSystem::Delete, Path("/moved/b.txt"));
  CallExternal(0, writer.Actor(), &FileSystem::Delete, Path("/moved/c.txt"));
  Deliver(writer, observer);
  const std::vector<std::string> calls = host->Calls();
  for (const auto& [name, id] : ids) {
    const std::string line = "removed moved/" + name + " " + id;
    EXPECT_NE(std::find(calls.begin(), calls.end(), line), calls.end()) << line << testing::PrintToString(calls);
  }
  const std::vector<FsEntry> listed = CallExternal(0, observer.Actor(), &FileSystem::ReadDir, Path("/moved"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "e.txt");
  EXPECT_EQ(pending(), 0u);

  // A directory deleted for good is pending only until its own deletion is
  // processed.
  CallExternal(0, writer.Actor(), &FileSystem::Delete, Path("/moved/e.txt"));
  CallExternal(0, writer.Actor(), &FileSystem::DeleteDir, Path("/moved"));
  Deliver(writer, observer);
  EXPECT_EQ(pending(), 0u);
}

/// Whether `done` came to hold, within the tests' deadline, while `client`
/// took what reached it: a reaction that never comes fails the test instead
/// of hanging it, and one that a loaded machine slows down still counts.
bool AwaitOn(FsClient& client, const std::function<bool()>& done) {
  return test_support::PollFor(done, [&] { client.Probe(); });
}

/// Whether every preloader `manager` made has ended, while `client` took
/// what reached it; false once the tests' deadline has passed.
bool AwaitPreloadersEnded(FsClient& client, const ActorRef& manager) {
  return AwaitOn(client, [&] {
    const std::vector<PreloaderInfo> infos =
        CallExternal(0, manager, &PreloadManagerBase::GetPreloaders, PreloadGroup::Standard);
    return std::all_of(infos.begin(), infos.end(), [](const PreloaderInfo& info) {
      return info.state == PreloaderState::Completed || info.state == PreloaderState::Aborted;
    });
  });
}

TEST_F(FileSystemActorNotificationOrderTest, MovesInABurstOfTwoHundredBatchesReachTheShareHandlerAndThePins) {
  constexpr int kBatches = 200;
  FsClient& writer = fs_.First();
  for (const char* dir :
       {"/proj", "/proj/burst", "/proj/s1", "/proj/s2", "/pa", "/pb", "/pc", "/pd", "/pe", "/pe/pf", "/away"}) {
    writer.CreateDir(dir);
  }
  writer.WriteFile("/proj/s1/plan.md", "plan");
  writer.WriteFile("/pa/inside", "inside");
  const ShareAccess proj = fs_.ShareOf("/proj", Permissions(Permission::Read), "proj");
  const ShareAccess s1 = fs_.ShareOf("/proj/s1", Permissions(Permission::Read), "s1");
  const ShareAccess s2 = fs_.ShareOf("/proj/s2", Permissions(Permission::Read), "s2");
  fs_.Sync(writer, writer);
  // A regular user whose tree of shares shows the share roots s1 and s2
  // inside the share proj.
  const auto host = std::make_shared<HostOSRecorder>();
  fs_test::FsClientOptions options;
  options.shares = ShareAccessList{proj, s1, s2};
  options.hostOS = host;
  FsClient& user = fs_.AddClient(options);
  CallExternal(0, user.Actor(), &FileSystemControl::EnableNotifications, std::string());
  Deliver(writer, user);
  // An administrator's client pins the directories pa, pb, pc, pd and pe/pf,
  // with its own preload manager handed over as the kelsum client does after
  // start; every pin is bounded, as a pin beside roots of a tree that came
  // from the hub once waited for ever.
  FsClient& pinner = fs_.Second();
  chain_test::FileStoreChain& pinnerChain = pinner.Chain();
  const ActorRef preloader = pinnerChain.System().CreateActorOf(
      pinnerChain.System().GetDispatcher(), "Preloader",
      MakePreloadManagerBuilder(pinner.Actor(), pinnerChain.DataCache(), pinnerChain.MetaStore()));
  ScopedAction stopPreloader([&] { pinnerChain.System().StopActor(preloader, test_support::kDeadline); });
  CallExternal(0, pinner.Actor(), &FileSystemControl::InitPinningManager, ActorRefWeak(preloader));
  Deliver(writer, pinner);
  for (const char* path : {"/pa", "/pb", "/pc", "/pd", "/pe/pf"}) {
    ActorRef actor = pinner.Actor();
    static_cast<void>(callable_test::FinishRunnerCall(MakeExternalCall(0, actor, &FileSystem::Pin, Path(path)),
                                                      pinnerChain.System(), actor, __FILE__, __LINE__));
  }
  const auto pinned = [&] {
    std::map<std::string, std::string> roots;
    for (const PinnedEntryInfo& info : CallExternal(0, pinner.Actor(), &FileSystemExtended::GetPinnedRootsInfo)) {
      roots[info.id.ToString()] = info.path.generic_string();
    }
    return roots;
  };
  const auto link = [&](const char* path) { return FileId(Entry(pinner, path).linkId).ToString(); };
  const std::string pb = link("/pb");
  const std::string pc = link("/pc");
  const std::string pd = link("/pd");
  ASSERT_EQ(pinned().size(), 5u) << testing::PrintToString(pinned());
  ASSERT_TRUE(AwaitPreloadersEnded(pinner, preloader));
  // Both read the directories the burst changes, so that their caches take
  // every change of them; the pinned trees the pinner's cache holds already.
  for (FsClient* client : {&user, &pinner}) {
    for (const char* dir : {"/", "/proj", "/proj/burst"}) {
      static_cast<void>(CallExternal(0, client->Actor(), &FileSystem::ReadDir, Path(dir)));
    }
  }
  static_cast<void>(CallExternal(0, pinner.Actor(), &FileSystem::ReadDir, Path("/away")));
  ASSERT_TRUE(user.Settle());
  ASSERT_TRUE(pinner.Settle());
  host->Clear();

  // Every change a transaction of its own; the moves come late, each behind
  // other changes, where the observers' queues are full and merge them.
  for (int n = 0; n < kBatches; ++n) {
    const auto move = [&](const char* from, const char* to) {
      CallExternal(0, writer.Actor(), &FileSystem::Move, Path(from), Path(to), false);
    };
    switch (n) {
      case 140:
        // A pinned root into another pinned tree: nested, a root no more.
        move("/pa", "/pb/pa");
        break;
      case 145:
        // A pinned root renamed: its listed path follows.
        move("/pc", "/pc-moved");
        break;
      case 150:
        move("/proj/s1", "/proj/s1-moved");
        break;
      case 155:
        // A pinned root into a directory that is not pinned.
        move("/pd", "/away/pd");
        break;
      case 160:
        // A directory that holds a pinned root, into a pinned tree.
        move("/pe", "/pb/pe");
        break;
      case 170:
        move("/proj/s2", "/proj/s2-moved");
        break;
      default:
        writer.Close(writer.Create("/proj/burst/f" + std::to_string(n)));
        break;
    }
  }

  // Each observer's first batch of the burst is held until every later one
  // has reached its queue.
  ParkingHold& hold = RemoteBatchHold();
  hold.Hold();
  ScopedDebugPoints points;
  points.Arm("FileSystem.ProcessRemoteUpdates", hold.GetName(), 0);
  ScopedAction released([&] { hold.Release(); });
  for (FsClient* observer : {&user, &pinner}) {
    fs_.Sync(writer, *observer);
    // A second round hands over what still waited at the metadata store; the
    // probe comes after it at the actor.
    observer->Chain().Synchronize();
    observer->Probe();
    const AsyncMethodThrottlerStats queue =
        CallExternal(0, observer->Actor(), &FileSystem::GetPerformance).remoteUpdates.queue;
    EXPECT_GT(queue.merged, 0u) << "the burst did not fill the queue";
  }
  released.Disarm();
  hold.Release();
  ASSERT_TRUE(user.Settle());
  ASSERT_TRUE(pinner.Settle());

  // The share handler heard of each move: the user's host was told that its
  // tree of shares changed, each share root under its new name.
  const auto toldOf = [&](const std::string& name) {
    const std::vector<std::string> calls = host->Calls();
    return std::any_of(calls.begin(), calls.end(), [&](const std::string& line) {
      return line.rfind("tree ", 0) == 0 && line.find(name) != std::string::npos;
    });
  };
  for (const char* name : {"s1-moved", "s2-moved"}) {
    EXPECT_TRUE(AwaitOn(user, [&] { return toldOf(name); })) << name << testing::PrintToString(host->Calls());
  }
  EXPECT_EQ(CallExternal(0, user.Actor(), &FileSystem::ReadDir, Path("/proj/s1-moved")).size(), 1u);
  // The pins followed each move: the roots moved into pb are pinned through
  // it now, the others are listed at their new paths.
  const std::map<std::string, std::string> expected = {{pb, "pb"}, {pc, "pc-moved"}, {pd, "away/pd"}};
  EXPECT_TRUE(AwaitOn(pinner, [&] { return pinned() == expected; })) << testing::PrintToString(pinned());
  for (const char* path : {"/pb/pa/inside", "/pb/pe/pf", "/away/pd"}) {
    EXPECT_TRUE(CallExternal(0, pinner.Actor(), &FileSystem::IsPinned, Path(path))) << path;
  }
}

}  // namespace
