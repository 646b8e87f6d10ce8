// How the pins of one client follow the kelsum's other client, through its
// file-system actor over the real chain (the client metadata stores on LMDB
// synchronised with the hub for tests, the file stores and data caches over
// the S3 server of the tests) and its real preload manager.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "ConfigManager/Settings/Setting.h"
#include "FileStoreChain.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
#include "FileSystem/Preloader/PreloadManager.h"
#include "FileSystemActorChain.h"
#include "LogCapture.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "CallableTestSupport.h"
#include "RandomBytes.h"
#include "TestDeadline.h"

namespace {

using fs_test::FileSystemActorChain;
using fs_test::FsClient;
using fs_test::Path;

constexpr std::chrono::seconds kStopWait{60};

class FileSystemActorPinReactionsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps"; }

  void TearDown() override {
    for (auto& [client, manager] : preloadManagers_) {
      client->Chain().System().StopActor(manager, kStopWait);
    }
  }

  /// The client's preload manager "Preloader", handed to the actor's
  /// pinning manager as the kelsum client does after start.
  ActorRef HandOverPreloadManager(FsClient& client) {
    chain_test::FileStoreChain& chain = client.Chain();
    ActorRef manager = chain.System().CreateActorOf(
        chain.System().GetDispatcher(), "Preloader",
        MakePreloadManagerBuilder(client.Actor(), chain.DataCache(), chain.MetaStore()));
    preloadManagers_.emplace_back(&client, manager);
    CallExternal(0, client.Actor(), &FileSystemControl::InitPinningManager, ActorRefWeak(manager));
    return manager;
  }

  /// Pins with the tests' bound: a pin that never ends fails the test at
  /// the caller's line (and stops the client's actor).
  static void Pin(FsClient& client, const Path& path, const char* file = __builtin_FILE(),
                  int line = __builtin_LINE()) {
    ActorRef actor = client.Actor();
    static_cast<void>(callable_test::FinishRunnerCall(MakeExternalCall(0, actor, &FileSystem::Pin, path),
                                                      client.Chain().System(), actor, file, line));
  }
  static void Unpin(FsClient& client, const Path& path, const char* file = __builtin_FILE(),
                    int line = __builtin_LINE()) {
    ActorRef actor = client.Actor();
    static_cast<void>(callable_test::FinishRunnerCall(MakeExternalCall(0, actor, &FileSystem::Unpin, path),
                                                      client.Chain().System(), actor, file, line));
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
  /// Whether at least `count` preloaders exist and every one has ended.
  static bool AwaitAllEnded(FsClient& client, const ActorRef& manager, size_t count) {
    return AwaitOn(client, [&] {
      const auto [made, ended] = Preloaders(manager);
      return made >= count && ended == made;
    });
  }
  /// Whether `done` came to hold, within the tests' deadline, while the
  /// client took what reached it. The bound is time, not a count of
  /// questions: they are answered in microseconds, while the preloads they
  /// wait for slow down under load.
  static bool AwaitOn(FsClient& client, const std::function<bool()>& done) {
    return test_support::PollFor(done, [&] { client.Probe(); });
  }

  /// The ranges the client's metadata cache holds pinned.
  static uint64_t PinnedRanges(FsClient& client) {
    return CallExternal(0, client.Chain().MetaStore(), &MetaStoreCacheControl::GetCacheSize);
  }
  static uint64_t PinnedPages(FsClient& client, const FileId& file) {
    return CallExternal(0, client.Chain().DataCache(), &BlockStore::CacheControl::GetPinnedPages,
                        BlockStore::ExtendedObjectId(file, BlockStore::ExtendedObjectId::kNoSnapshot));
  }

  FileSystemActorChain fs_;
  std::vector<std::pair<FsClient*, ActorRef>> preloadManagers_;
};

TEST_F(FileSystemActorPinReactionsTest, APinnedRootTheOtherClientDeletesIsDroppedFromTheRootsAndTheSetting) {
  FsClient& first = fs_.First();
  FsClient& second = fs_.Second();
  const ActorRef manager = HandOverPreloadManager(first);
  first.CreateDir("/gone");
  first.WriteFile("/gone/one", "data");
  first.CreateDir("/kept");
  Pin(first, "/gone");
  Pin(first, "/kept");
  ASSERT_TRUE(AwaitAllEnded(first, manager, 2));
  ASSERT_EQ(PinnedRootIds(first).size(), 2u);
  const FileHandle kept = first.Open("/kept", 0);
  first.Close(kept);

  fs_.Sync(first, second);
  CallExternal(0, second.Actor(), &FileSystem::Delete, Path("/gone/one"));
  CallExternal(0, second.Actor(), &FileSystem::DeleteDir, Path("/gone"));
  fs_.Sync(second, first);
  ASSERT_TRUE(first.Settle());

  EXPECT_TRUE(AwaitOn(first, [&] { return PinnedRootIds(first).size() == 1; }))
      << "the deleted root is still pinned";
  EXPECT_EQ(PinnedRootIds(first), std::vector<FileId>{FileId(kept.linkId)});
  // The setting is written after the roots change, in a turn of its own.
  const Config::MultiString keptOnly{FileId(kept.linkId).ToString()};
  EXPECT_TRUE(AwaitOn(first, [&] { return StoredPins(first) == keptOnly; })) << "the setting keeps the deleted root";
  EXPECT_EQ(StoredPins(first), keptOnly);
}

TEST_F(FileSystemActorPinReactionsTest, PinsBesideRootsOfATreeFromTheHubEndAndReadNoRecordsALinkCannotHave) {
  // The tree reaches the pinning client from the hub, as it reaches every
  // client but the one that made it. Its reads are watched from before its
  // start.
  LogCapture reads("MetaStore.Cache.Accessor");
  FsClient& first = fs_.First();
  FsClient& second = fs_.Second();
  for (const char* dir : {"/a", "/b", "/c", "/c/d", "/e"}) {
    first.CreateDir(dir);
  }
  first.WriteFile("/a/one", "data");
  fs_.Sync(first, second);
  const ActorRef manager = HandOverPreloadManager(second);

  // Each pin after the first places the entry among the roots by the links
  // the client holds; the records of a node that a link's id does not name
  // are not there to be read, at the hub either.
  for (const char* path : {"/a", "/b", "/c/d"}) {
    Pin(second, path);
  }
  ASSERT_TRUE(AwaitAllEnded(second, manager, 3));
  EXPECT_EQ(PinnedRootIds(second).size(), 3u);
  const auto pinned = [&](const char* path) {
    return CallExternal(0, second.Actor(), &FileSystem::IsPinned, Path(path));
  };
  EXPECT_FALSE(pinned("/c"));
  EXPECT_TRUE(pinned("/c/d"));
  EXPECT_FALSE(pinned("/e"));
  // Unpinning a directory that is not pinned looks for roots below it among
  // the others, from what the client holds: the client's cache is not asked
  // for records keyed by the directory's link (its own ones it holds).
  const FileHandle e = second.Open("/e", 0);
  second.Close(e);
  reads.Clear();
  Unpin(second, "/e");
  EXPECT_EQ(reads.Count("Cache miss {[App|1](2, " + FileId(e.linkId).ToString() + ", "), 0) << reads.Joined();
  EXPECT_EQ(PinnedRootIds(second).size(), 3u);
  // A directory that holds a root, pinned: the root inside it goes.
  Pin(second, "/c");
  EXPECT_EQ(PinnedRootIds(second).size(), 3u);
  EXPECT_TRUE(pinned("/c/d"));
}

TEST_F(FileSystemActorPinReactionsTest, EntriesCreatedInAPinnedTreeHaveTheirMetadataPinnedAndOthersDoNot) {
  FsClient& client = fs_.First();
  const ActorRef manager = HandOverPreloadManager(client);
  client.Close(client.CreateDir("/tree"));
  client.Close(client.CreateDir("/loose"));
  Pin(client, "/tree");
  ASSERT_TRUE(AwaitAllEnded(client, manager, 1));
  const auto rangesAfter = [&](const std::function<void()>& create) {
    const uint64_t before = PinnedRanges(client);
    create();
    client.Probe();
    return PinnedRanges(client) - before;
  };
  // A file's own records; a directory's own and its entries' (which the
  // cache may keep as one pinned record).
  EXPECT_GE(rangesAfter([&] { client.Close(client.Create("/tree/file")); }), 1u);
  EXPECT_GE(rangesAfter([&] { client.Close(client.CreateDir("/tree/dir")); }), 1u);
  EXPECT_GE(rangesAfter([&] { client.Close(client.CreateLink("/tree/dir/link", "../file")); }), 1u);
  EXPECT_EQ(rangesAfter([&] { client.Close(client.Create("/loose/file")); }), 0u);
  EXPECT_EQ(rangesAfter([&] { client.Close(client.CreateDir("/loose/dir")); }), 0u);
}

TEST_F(FileSystemActorPinReactionsTest, APinnedFileTheOtherClientRewritesIsPinnedAgainWithoutRetrying) {
  FsClient& first = fs_.First();
  FsClient& second = fs_.Second();
  const ActorRef manager = HandOverPreloadManager(first);
  first.Close(first.CreateDir("/pinned"));
  const FileHandle written = first.WriteFile("/pinned/file", RandomBytes(4 * fs_test::kBlockSize, 1));
  first.Close(written);
  Pin(first, "/pinned");
  ASSERT_TRUE(AwaitAllEnded(first, manager, 1));
  ASSERT_EQ(PinnedPages(first, written.fileId), 4u);

  LogCapture log("Preloader");
  fs_.Sync(first, second);
  const std::string rewritten = RandomBytes(6 * fs_test::kBlockSize, 2);
  const FileHandle handle = second.Open("/pinned/file", DesiredAccess::kRead | DesiredAccess::kWrite);
  second.Write(handle, 0, rewritten);
  second.Close(handle);
  fs_.Sync(second, first);
  ASSERT_TRUE(first.Settle());

  EXPECT_TRUE(AwaitOn(first,
                      [&] {
                        const auto [made, ended] = Preloaders(manager);
                        return made >= 1 && ended == made && PinnedPages(first, written.fileId) == 6;
                      }))
      << "the rewritten file is not pinned again: " << log.Joined();
  EXPECT_EQ(log.Count("Pin range not found"), 0) << log.Joined();
  EXPECT_FALSE(CallExternal(0, manager, &PreloadManagerInternal::IsRetrying));
  EXPECT_EQ(first.ReadFile("/pinned/file"), rewritten);
}

TEST_F(FileSystemActorPinReactionsTest, DataWrittenInAPinnedTreeStaysInACacheThatOtherFilesFill) {
  // A data cache of 8 MiB (512 blocks), which the loose files below fill
  // three times over.
  fs_test::FsClientOptions options;
  options.localSettings = {Config::Setting("DataCache.Size", uint32_t{8})};
  FsClient& client = fs_.AddClient(options);
  const ActorRef manager = HandOverPreloadManager(client);
  client.Close(client.CreateDir("/pinned"));
  client.Close(client.CreateDir("/loose"));
  const std::string before = RandomBytes(2 * fs_test::kBlockSize, 1);
  client.WriteFile("/pinned/old", before);
  Pin(client, "/pinned");
  ASSERT_TRUE(AwaitAllEnded(client, manager, 1));

  // Each way data arrives here: a write that extends a file pinned before,
  // a file created in the tree after the pin, and appends to it.
  const std::string extension = RandomBytes(3 * fs_test::kBlockSize, 2);
  const FileHandle old = client.Open("/pinned/old", DesiredAccess::kRead | DesiredAccess::kWrite);
  client.Write(old, before.size(), extension);
  client.Close(old);
  const std::string created = RandomBytes(2 * fs_test::kBlockSize + 100, 3);
  const FileHandle fresh = client.WriteFile("/pinned/new", created);
  const std::string appended = RandomBytes(3 * fs_test::kBlockSize, 4);
  const FileHandle reopened = client.Open("/pinned/new", DesiredAccess::kRead | DesiredAccess::kWrite);
  const auto append = [&](const std::string& data) {
    return CallExternal(0, client.Actor(), &FileSystem::Append, FsClient::ContextOf(reopened),
                        MemRange(data.data(), data.size()));
  };
  EXPECT_EQ(append(appended.substr(0, fs_test::kBlockSize)), created.size());
  EXPECT_EQ(append(appended.substr(fs_test::kBlockSize)), created.size() + fs_test::kBlockSize);
  client.Close(reopened);
  const std::string oldBytes = before + extension;
  const std::string newBytes = created + appended;
  ASSERT_TRUE(AwaitAllEnded(client, manager, 1));
  EXPECT_EQ(PinnedPages(client, old.fileId), 5u);
  EXPECT_EQ(PinnedPages(client, fresh.fileId), 6u);

  // The written blocks go to the bucket; then other files pass through the
  // cache, each written back before the next, so that every block that may
  // be evicted is.
  const std::string loose = RandomBytes(1024 * 1024, 5);
  for (int i = 0; i < 24; ++i) {
    client.WriteFile(Path("/loose") / ("f" + std::to_string(i)), loose);
    client.FlushAll();
    client.Chain().FlushToStorage();
  }

  EXPECT_EQ(PinnedPages(client, old.fileId), 5u);
  EXPECT_EQ(PinnedPages(client, fresh.fileId), 6u);
  // Every pinned block is read from the cache: the bucket is not asked.
  client.Chain().ForgetFiles({old.fileId, fresh.fileId});
  const uint64_t fetched = client.Chain().BytesReadFromBucket();
  EXPECT_EQ(client.ReadFile("/pinned/old"), oldBytes);
  EXPECT_EQ(client.ReadFile("/pinned/new"), newBytes);
  EXPECT_EQ(client.Chain().BytesReadFromBucket(), fetched) << "written blocks of the pinned tree were evicted";
}

}  // namespace
