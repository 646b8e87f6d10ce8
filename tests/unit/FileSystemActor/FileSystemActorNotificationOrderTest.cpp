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
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ResumableActorHostBase.h"
#include "Common/Utils/ScopedAction.h"
#include "DevSupport/DebugPointManager.h"
#include "FileSystem/Actor/FileSystemActor.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
#include "MetaStore/Interface/MetaStoreControlInternal.h"
#include "MetaStore/MetaStore/MetaStoreNotifier.h"
#include "MetaStore/MetaStore/MetaStoreRecords.h"
#include "FileStoreChain.h"
#include "FileSystemActorChain.h"
#include "HostOSRecorder.h"
#include "ScopedDebugPoints.h"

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
class RemoteBatchHold final : public DebugAction {
 public:
  static constexpr const char* kName = "HoldRemoteUpdateBatch";
  RemoteBatchHold() : DebugAction(kName) {}

  /// The instance the registry keeps for the process.
  static RemoteBatchHold& Instance() {
    static const std::shared_ptr<RemoteBatchHold> instance = [] {
      auto made = std::make_shared<RemoteBatchHold>();
      DebugPointManager::Instance().RegisterAction(made);
      return made;
    }();
    return *instance;
  }

  /// Quiet: the base logs every firing at fatal level.
  void Fire(const DebugPoint& /*point*/) override { DoFire(); }
  void Hold() { held_ = true; }
  void Release() { held_ = false; }

 protected:
  void DoFire() override {
    while (held_.load()) {
      ResumableActorHostBase::currentActor->AwaitDelay(1);
    }
  }

 private:
  std::atomic<bool> held_{false};
};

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

  // The observer's first batch of the burst is held: without a bound, every
  // later one would wait in its queue.
  RemoteBatchHold& hold = RemoteBatchHold::Instance();
  hold.Hold();
  ScopedDebugPoints points;
  points.Arm("FileSystem.ProcessRemoteUpdates", RemoteBatchHold::kName, 0);
  std::thread sync([&] { fs_.Sync(writer, observer); });
  ScopedAction released([&] {
    hold.Release();
    sync.join();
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
  sync.join();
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

}  // namespace
