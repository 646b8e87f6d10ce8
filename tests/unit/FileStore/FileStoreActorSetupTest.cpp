// The file-store actor's set-up and what it follows: the hub's clock through
// the time-sync actor, its settings through the configuration manager, the
// object scheduler's download window, the data cache's state, the metadata
// store's remote updates and evictions, the controls of its two stages and
// the storage-tiering debug points.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Time/Utils/TimeUtils.h"
#include "CrashChild.h"
#include "DevSupport/DebugPointManager.h"
#include "FileStore/FileStoreActor.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "Metadata/TieringData/Builder/TieringDataBuilder.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "MetaStore/Interface/MetaStoreObserver.h"
#include "MetaStore/Interface/SynchronizerControl.h"
#include "unit/FileStore/FileStoreActorFixture.h"
#include "TestDeadline.h"

namespace {

using FileStore::FileNodeManagerInternal;
using FileStoreTest::ActorSetup;
using FileStoreTest::FileStoreActorTest;
using FileStoreTest::kBlock;
using FileStoreTest::kFile;
using FileStoreTest::kNode;
using FileStoreTest::Pattern;

constexpr const char* kAging = "StorageTiering.PerformTieringAging";
// The tiering days compared in these tests are start-of-day times in seconds, so one day later is
// this much more.
constexpr uint64_t kDay = 86400;

// The day by this machine's own clock, which the tests set against the day by the hub's clock.
uint64_t TodayStart() { return TieringDayStart(SystemClockNow()); }

/// (space, id) and then each of `rest` as one-byte elements; space 2 holds
/// the nodes' records.
Tuple NodeKey(const FileId& id, std::vector<uint8_t> rest, uint8_t space = 2) {
  // NodeKey(kFile, {10, 1}) gives (2, kFile, 10, 1). With an empty `rest` the key is the bare
  // prefix that the node's records share.
  Tuple key;
  key.AppendCompact(TupleElement(space)).AppendCompact(TupleElement(static_cast<const Version&>(id)));
  for (const uint8_t element : rest) {
    key.AppendCompact(TupleElement(element));
  }
  return key;
}

// The value is an empty tuple: the cases built on this differ in their keys alone.
std::shared_ptr<MetaStoreRemoteUpdate> UpdateOf(const Tuple& key) {
  auto update = std::make_shared<MetaStoreRemoteUpdate>();
  update->key = key;
  update->value = Tuple();
  return update;
}

// ---- The hub's clock ---------------------------------------------------------------

TEST_F(FileStoreActorTest, TieringTakesItsDayFromTheHubTimeOfTheTimeSyncActor) {
  // If both clocks fell on one day, the expectation on lastAccessDay would hold whichever clock
  // the file store used.
  ASSERT_NE(TodayStart(), TieringDayStart(kHubTime * 1000)) << "the hub's day must differ from the local one";
  Put("abc", 0);
  // Written after the time-sync actor's sample reached the file store.
  EXPECT_EQ(Metadata().tiering.lastAccessDay, TieringDayStart(kHubTime * 1000));
  // Debugging is off in this process: the aging handler does not exist.
  EXPECT_FALSE(DebugPointManager::IsEnabled());
  EXPECT_FALSE(DebugPointManager::Instance().GetControl()->FireEvent(kAging));
}

// ---- Settings ------------------------------------------------------------------------

class FileStoreActorSettingsTest : public FileStoreActorTest {
 protected:
  // The interval is part of the set-up rather than a later Configure call, so the first state the
  // test reads shows what the actor started with.
  FileStoreActorSettingsTest()
      : FileStoreActorTest(
            ActorSetup{0, false, {Config::Setting("FileStore.StuckStateInterval", uint64_t{86400})}}) {}

  // The cached node is dropped first, so that each answer is worked out again from the stored
  // records under the interval then in force.
  FsEntryState::RemoteData UploadState() {
    CallExternal(0, fileStore_, &FileStore::FileNodeManagerBase::InvalidateCache, VecINodeIds{kOld});
    return CallExternal(0, fileStore_, &FileNodeManagerInternal::GetRemoteUploadState, kOld);
  }

  /// Created long ago, so that only the local records' times count.
  const FileId kOld{62, kNode};
};

// One record, three hours (10800 s) old, is judged under changing intervals. Under 86400 s it is
// in progress, where the default of 7200 s would already call it stuck; under 3600 s it is stuck;
// under 25200 s it is in progress again. Only the setting changes between the checks, never the
// record.
TEST_F(FileStoreActorSettingsTest, TheStuckStateIntervalIsTheConfiguredOneFromTheStartAndFollowsChanges) {
  CallExternal(0, fileStore_, &FileStore::FileNodeManagerBase::CreateFromMetadata, kOld, FileMetadata{0, 1, 1, {}},
               ObjectLayout::BasePointer());
  // Another node's upload that was last seen three hours ago.
  FileStore::FileStore* other = MakeFileStore(kNode + 1, FileStore::FileStore::kNoSnapshot);
  // SystemClockNow counts nanoseconds, so the three hours are converted before they are
  // subtracted.
  const uint64_t threeHoursAgo = static_cast<uint64_t>(SystemClockNow()) - SecondsToNs(3 * 3600);
  // `other` is a plain file store object and not an actor reference, so its method is called
  // directly, from inside an actor. Being made for kNode + 1, it writes its local record as
  // another node's.
  RunInActor(
      [&] { other->UpdateLocalMetadata(kOld, FileMetadataOperation(1, threeHoursAgo, 5, 5, TieringData{})); });
  // A day at the start (the default is two hours).
  EXPECT_EQ(UploadState(), FsEntryState::kRemoteUploadInProgress);
  Configure("StuckStateInterval", 3600);
  EXPECT_EQ(UploadState(), FsEntryState::kRemoteUploadStuck);
  // Settings of the group without the interval leave it as it is.
  Configure("MemCachePrefetch", 0);
  EXPECT_EQ(UploadState(), FsEntryState::kRemoteUploadStuck);
  Configure("StuckStateInterval", 7 * 3600);
  EXPECT_EQ(UploadState(), FsEntryState::kRemoteUploadInProgress);
}

TEST(FileStoreActorBeforeStartTest, SettingsThatComeBeforeTheActorRunsChangeNothing) {
  // Built but never started: no host, no stage, no file store.
  FileStore::FileStoreActor actor(FileStore::FileStoreActor::Params{});
  // Called directly on the test's thread. Both settings are for objects that exist only once the
  // actor runs, so the call has to return without reaching for them.
  actor.OnConfigChanged({Config::Setting("FileStore.StuckStateInterval", uint64_t{7200}),
                         Config::Setting("FileStore.MemCacheSize", uint64_t{0})});
  EXPECT_EQ(actor.GetHost(), nullptr);
}

TEST_F(FileStoreActorTest, TheMemoryCacheSizeOfTheSettingsReachesTheMemoryCache) {
  // Exactly one block, because the memory cache keeps the last block of a write: here that is the
  // whole file.
  const std::string data = Pattern(kBlock, 3);
  Put(data, 0);
  // Counted after the write, so that only the reads below can change the difference.
  const int before = GetsSeen();
  EXPECT_EQ(Get(0, kBlock), data);
  EXPECT_EQ(GetsSeen(), before) << "the written block is in the memory cache";
  Configure("MemCacheSize", 0);
  EXPECT_EQ(Get(0, kBlock), data);
  EXPECT_EQ(GetsSeen(), before + 1) << "the memory cache was switched off";
}

// ---- Stage controls ------------------------------------------------------------------

TEST_F(FileStoreActorTest, TheTwoStagesControlsReachTheirOwnStage) {
  // Without a data cache the prefetcher's own switch decides; it starts on.
  EXPECT_TRUE(CallExternal(0, fileStore_, &BlockStore::PrefetcherControl::IsEnabled));
  EXPECT_TRUE(CallExternal(0, fileStore_, &BlockStore::PrefetcherControl::GetInfo).state);
  // Switching the memory cache off leaves the prefetcher on, and the other
  // way round.
  const std::string data = Pattern(kBlock, 4);
  // The block is in the memory cache before the cache is switched off, so the read that then goes
  // below shows the switch at work and not a cache that was empty anyway.
  Put(data, 0);
  CallExternal(0, fileStore_, &BlockStore::MemCacheControl::SetEnabled, false);
  EXPECT_TRUE(CallExternal(0, fileStore_, &BlockStore::PrefetcherControl::IsEnabled));
  int before = GetsSeen();
  EXPECT_EQ(Get(0, kBlock), data);
  EXPECT_EQ(GetsSeen(), before + 1) << "read past the switched-off memory cache";
  CallExternal(0, fileStore_, &BlockStore::MemCacheControl::SetEnabled, true);
  CallExternal(0, fileStore_, &BlockStore::PrefetcherControl::SetEnabled, false);
  EXPECT_FALSE(CallExternal(0, fileStore_, &BlockStore::PrefetcherControl::IsEnabled));
  EXPECT_FALSE(CallExternal(0, fileStore_, &BlockStore::PrefetcherControl::GetInfo).state);
  // Written again now that the memory cache is on, so that it holds the block whatever became of
  // its content while it was off.
  Put(data, 0);
  // The hit counter has run since the start of the actor, so the check is that it grows and not
  // that it has a certain value.
  const BlockStore::MemCachePerformance hitsBefore =
      CallExternal(0, fileStore_, &BlockStore::MemCacheControl::GetPerformance);
  before = GetsSeen();
  EXPECT_EQ(Get(0, kBlock), data);
  EXPECT_EQ(GetsSeen(), before) << "the memory cache is on again";
  EXPECT_GT(CallExternal(0, fileStore_, &BlockStore::MemCacheControl::GetPerformance).hitBlocks,
            hitsBefore.hitBlocks);
  // A prefetcher that is off reports nothing.
  EXPECT_EQ(CallExternal(0, fileStore_, &BlockStore::PrefetcherControl::GetPerformance).totalReads, 0u);
  CallExternal(0, fileStore_, &BlockStore::PrefetcherControl::SetEnabled, true);
  // A read with the prefetcher on again, so that there is something to count before its counters
  // are read.
  EXPECT_EQ(Get(0, kBlock), data);
  EXPECT_GT(CallExternal(0, fileStore_, &BlockStore::PrefetcherControl::GetPerformance).totalReads, 0u);
}

TEST_F(FileStoreActorTest, APrefetchReadRunsAsACallOfTheActorAndReportsItsOutcome) {
  const std::string data = Pattern(2 * kBlock, 5);
  Put(data, 0);
  // Without this the memory cache could still hold a block of the write, and the fetch would have
  // less to ask for below.
  DropCached();
  BlockStore::GetRequest request;
  request.id = BlockStore::ExtendedObjectId(kFile);
  // The interval counts blocks, not bytes: these are the two blocks written above.
  request.interval = {0, 2};
  request.flags = BlockStore::GetRequest::kPrefetch;
  // The outcome comes through the callback, which may run after the Fetch call itself has
  // returned. The callback refers to this local promise, so the test waits on it before leaving
  // the scope.
  std::promise<void> answered;
  const int before = GetsSeen();
  CallExternal(0, fileStore_, &BlockStore::Fetcher::Fetch, request,
               BlockStore::Fetcher::Callback([&](BlockStore::PrefetchOutcome) { answered.set_value(); }));
  answered.get_future().get();
  // Both blocks go below in a single read: the counter rises by one, not by two.
  EXPECT_EQ(GetsSeen(), before + 1);
}

// ---- The object scheduler and the data cache -------------------------------------------

class FileStoreActorStagesTest : public FileStoreActorTest {
 protected:
  // The 7 is the download window that the first test below reads back as maxIos before it changes
  // the window.
  FileStoreActorStagesTest() : FileStoreActorTest(ActorSetup{7, true, {}}) {}
};

TEST_F(FileStoreActorStagesTest, ThePrefetchLimitFollowsTheSchedulersDownloadWindow) {
  // The data cache has to be on and the prefetcher's own switch set before maxIos is read: the
  // prefetcher works only while the data cache is on, and one that is off reports nothing.
  CallExternal(0, dataCache_, &BlockStore::CacheControl::StartCache, fileStore_, ActorRefWeak());
  CallExternal(0, dataCache_, &BlockStore::CacheControl::EnableCache, BlockStore::CacheResetPolicy::Keep);
  CallExternal(0, fileStore_, &BlockStore::PrefetcherControl::SetEnabled, true);
  EXPECT_EQ(CallExternal(0, fileStore_, &BlockStore::PrefetcherControl::GetPerformance).maxIos, 7u);
  ObjectStoreSchedulerConfig config;
  config.maxRequests = 3;
  // Nothing waits between this call and the next, so the new window must have reached the
  // prefetcher by the time its counters are asked for.
  CallExternal(0, scheduler_, &ObjectStoreSchedulerBase::SetGetConfig, config);
  EXPECT_EQ(CallExternal(0, fileStore_, &BlockStore::PrefetcherControl::GetPerformance).maxIos, 3u);
}

TEST_F(FileStoreActorStagesTest, ThePrefetcherWorksOnlyWhileTheDataCacheIsOn) {
  // The cache was off when the file store started.
  CallExternal(0, fileStore_, &BlockStore::PrefetcherControl::SetEnabled, true);
  // IsEnabled answers for the switch and the data cache together: the switch was just set, yet the
  // answer is false while the cache is off.
  EXPECT_FALSE(CallExternal(0, fileStore_, &BlockStore::PrefetcherControl::IsEnabled));
  CallExternal(0, dataCache_, &BlockStore::CacheControl::StartCache, fileStore_, ActorRefWeak());
  CallExternal(0, dataCache_, &BlockStore::CacheControl::EnableCache, BlockStore::CacheResetPolicy::Keep);
  // Makes sure the cache itself came on, so that a failure of the next check points at the file
  // store.
  ASSERT_TRUE(CallExternal(0, dataCache_, &BlockStore::CacheControl::GetCacheInfo).enabled);
  EXPECT_TRUE(CallExternal(0, fileStore_, &BlockStore::PrefetcherControl::IsEnabled));
  CallExternal(0, dataCache_, &BlockStore::CacheControl::DisableCache,
               BlockStore::CacheControl::FlushPolicy::NoFlush);
  EXPECT_FALSE(CallExternal(0, fileStore_, &BlockStore::PrefetcherControl::IsEnabled));
  // The prefetcher's own switch is kept meanwhile.
  CallExternal(0, dataCache_, &BlockStore::CacheControl::EnableCache, BlockStore::CacheResetPolicy::Keep);
  // No SetEnabled call came in between: the switch set at the start of the test takes effect again
  // with the cache.
  EXPECT_TRUE(CallExternal(0, fileStore_, &BlockStore::PrefetcherControl::IsEnabled));
}

// ---- Remote updates and evictions ------------------------------------------------------

TEST_F(FileStoreActorTest, ARemoteUpdateDropsWhatItsKeyMakesStale) {
  // Each case sends one update and looks at two things apart: whether the cached node metadata
  // goes, and whether the memory cache loses the file's blocks.
  struct Case {
    const char* name;
    Tuple key;
    bool dropsNode;
    bool dropsBlocks;
  };
  // Only the main record costs both. Another node's record drops the node metadata but leaves the
  // blocks. The last key has the file's id but lies in space 3, so an id that matches is not
  // enough.
  const Case cases[] = {
      {"main record", fileHelper_->MakeMetadataKey(kFile), true, true},
      {"another node's record", fileHelper_->MakeLocalMetadataKey(kNode + 1, kFile), true, false},
      {"attribute record", NodeKey(kFile, {10, 1}), false, false},
      {"another space", NodeKey(kFile, {20}, 3), false, false},
  };
  const std::string data = Pattern(kBlock, 6);
  Put(data, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Brings back the node metadata and the block that the case before may have dropped, so the
    // cases do not depend on their order.
    EXPECT_EQ(Get(0, kBlock), data);
    ASSERT_TRUE(IsCached());
    const int before = GetsSeen();
    CallExternal(0, fileStore_, &MetaStoreObserver::OnRemoteUpdates,
                 MetaStoreObserver::MetaStoreTransaction{UpdateOf(c.key)});
    // Asked before the next read, because that read loads the node metadata again.
    EXPECT_EQ(IsCached(), !c.dropsNode);
    EXPECT_EQ(Get(0, kBlock), data);
    EXPECT_EQ(GetsSeen(), before + (c.dropsBlocks ? 1 : 0));
  }
}

TEST_F(FileStoreActorTest, ARemoteChangeOfTheMainRecordThatASyncBringsDropsTheCachedFile) {
  const std::string data = Pattern(kBlock, 7);
  Put(data, 0);
  // The file is synchronised once before the hub's copy is changed, so that the change comes in on
  // top of a state both sides share.
  CallExternal(0, metaStore_, &SynchronizerControl::ResumeSync);
  CallExternal(0, metaStore_, &SynchronizerControl::Synchronize);
  EXPECT_EQ(Get(0, kBlock), data);
  ASSERT_TRUE(IsCached());
  // Another node stamps the file at the hub.
  FileMetadata changed = Metadata();
  // Only the time changes, not a byte of the content. The blocks are dropped all the same, as in
  // the main record case above.
  changed.updateTime += 1000;
  const Tuple key = fileHelper_->MakeMetadataKey(kFile);
  const Tuple value = fileHelper_->MakeFileMetadataValue(changed);
  // The commit goes straight to the hub's store, past this client's metadata store, which
  // therefore learns of it only through the next Synchronize.
  RunInActor([&] {
    AwaitingTupleKeyStore hub(hub_, 0);
    std::shared_ptr<TupleWriteBatch> batch = hub.CreateWriteBatch();
    batch->Put(key, value);
    hub.Commit(batch);
  });
  const int before = GetsSeen();
  CallExternal(0, metaStore_, &SynchronizerControl::Synchronize);
  EXPECT_FALSE(IsCached());
  EXPECT_EQ(Get(0, kBlock), data);
  EXPECT_EQ(GetsSeen(), before + 1);
}

TEST_F(FileStoreActorTest, AnEvictedRangeOfANodesRecordsDropsItsNodeMetadataAndKeepsItsBlocks) {
  struct Case {
    const char* name;
    Tuple begin;
    Tuple end;
    bool drops;
  };
  // An overlap with the node's records does not decide it: kind 9 to kind 26 spans all of 10 to 25
  // and still leaves the node cached, while 10 to 25, the prefix to 25 and 20 alone drop it.
  const Case cases[] = {
      {"attributes to links", NodeKey(kFile, {10}), NodeKey(kFile, {25}), true},
      {"the node's prefix to its links", NodeKey(kFile, {}), NodeKey(kFile, {25}), true},
      {"kind 9 to kind 26", NodeKey(kFile, {9}), NodeKey(kFile, {26}), false},
      {"metadata only", NodeKey(kFile, {20}), NodeKey(kFile, {20}), true},
      {"parent links", NodeKey(kFile, {30}), NodeKey(kFile, {40}), false},
  };
  const std::string data = Pattern(kBlock, 8);
  Put(data, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Get(0, kBlock), data);
    ASSERT_TRUE(IsCached());
    const int before = GetsSeen();
    // Both ends are given as the ranges of their keys, so a pair of equal keys, as in "metadata
    // only", still names something to evict.
    CallExternal(0, fileStore_, &MetaStoreEvictionObserver::OnRangeEvicted,
                 TupleRange(c.begin.GetRange(), c.end.GetRange()));
    EXPECT_EQ(IsCached(), !c.drops);
    EXPECT_EQ(Get(0, kBlock), data);
    EXPECT_EQ(GetsSeen(), before) << "the memory cache keeps the blocks";
  }
}

// ---- Storage-tiering debug points ------------------------------------------------------

/// Run as a process of its own by the test below: debugging is switched on
/// once per process and never off.
class FileStoreActorDebugChild : public FileStoreActorTest {
 protected:
  // Runs while the base class's argument is evaluated, so debugging and the condition are set
  // before the fixture has made any actor. It is static because the object does not exist yet at
  // that point. Outside the child nothing is switched on: debugging would stay on for the other
  // tests of the process, one of which expects it off.
  static ActorSetup DebuggingSetup() {
    if (test_support::IsCrashChild()) {
      DebugPointManager::Enable();
      DebugPointManager::Instance().GetControl()->SetCondition("StorageTiering.UseInstrumentedToday", std::nullopt);
    }
    return ActorSetup();
  }
  FileStoreActorDebugChild() : FileStoreActorTest(DebuggingSetup()) {}
};

TEST_F(FileStoreActorDebugChild, DISABLED_TheInstrumentedDayMovesOnlyWithTheAgingEventOfTheFirstFileStore) {
  // The DISABLED_ prefix keeps the test out of ordinary runs. This check also skips it when
  // disabled tests are run on request outside the child process.
  if (!test_support::IsCrashChild()) {
    GTEST_SKIP() << "run by AnInstrumentedDayMovesByADayPerAgingEvent";
  }
  Put("a", 0);
  // The instrumented day starts today, whatever the hub says.
  const uint64_t today = TodayStart();
  ASSERT_EQ(Metadata().tiering.lastAccessDay, today);
  // FireEvent returns true only where a handler exists, so the asserts also show that the file
  // store registered one.
  ASSERT_TRUE(DebugPointManager::Instance().GetControl()->FireEvent(kAging));
  ASSERT_TRUE(DebugPointManager::Instance().GetControl()->FireEvent(kAging));
  // The day is stamped by a write, so a new one is needed to see the two events: today + 2 * 86400
  // s.
  Put("b", 1);
  ASSERT_EQ(Metadata().tiering.lastAccessDay, today + 2 * kDay);
  test_support::ReportCrashChildProgress(1);
  // A second link: its file store keeps the day it started on, and the
  // event still moves the first one's builder only.
  system_.StopActor(fileStore_, test_support::kDeadline);
  // The same stage, metadata store, node and time-sync actor as before, so the new file store
  // carries on with the same file.
  FileStore::FileStoreActor::Params params;
  params.downstream = stage_;
  params.metaStore = metaStore_;
  params.nodeIndex = kNode;
  params.timeSync = timeSync_;
  // Replacing fileStore_ sends the Put and Metadata calls that follow to the new actor. The
  // factory holds its own copy of the parameters.
  fileStore_ = system_.CreateActorOf(system_.GetDispatcher(), "FileStore",
                                     [params] { return new FileStore::FileStoreActor(params); });
  ASSERT_TRUE(DebugPointManager::Instance().GetControl()->FireEvent(kAging));
  Put("c", 2);
  // A file store that followed the events would show a later day here; this one stamps the day it
  // started on, even over the later day already in the record.
  ASSERT_EQ(Metadata().tiering.lastAccessDay, today);
  test_support::ReportCrashChildProgress(2);
}

TEST(FileStoreActorDebugTest, AnInstrumentedDayMovesByADayPerAgingEvent) {
  // The name must match the fixture and the test above letter for letter, so renaming either means
  // changing it here too.
  const test_support::CrashChildRun run = test_support::RunCrashChild(
      "FileStoreActorDebugChild.DISABLED_TheInstrumentedDayMovesOnlyWithTheAgingEventOfTheFirstFileStore", {});
  // The numbers show how far the child came. The exit status alone would not do, since a run in
  // which no test matched the name can end with 0 as well.
  EXPECT_EQ(run.reported, (std::vector<uint32_t>{1, 2}));
  // WEXITSTATUS has a meaning only for a process that exited by itself, so WIFEXITED is checked
  // first; a child ended by a signal fails here.
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
}

}  // namespace
