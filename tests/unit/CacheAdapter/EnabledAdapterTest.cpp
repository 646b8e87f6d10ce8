/*
 * Exercises the switched-on cache by direct actor calls, without HTTP. Most tests write or read
 * through the adapter and then look at the log store below it, whose read counter and contents
 * tell a cache hit from a fetch and a dirty page from one written back. Fixtures set the settings
 * before the actor is created, start the chain and create the file the blocks belong to. Variants
 * keep the client directory across two runs, hold the cache in memory, or put the object-store
 * scheduler below the log store.
 */
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorEventHandler.h"
#include "BlockStore/CacheAdapter/CacheAdapter.h"
#include "BlockStore/DataCache/CacheUpdater.h"
#include "Common/Exceptions.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "ThrownBy.h"
#include "unit/CacheAdapter/AdapterFixture.h"

namespace adapter_test {
namespace {

using BlockStore::CacheControl;

const FileId kFile(9, 1);
/// "Size" 1 MiB in pages of 4096 data bytes and the 1024-byte aux area.
constexpr uint64_t kPages = 1048576 / 5120;

// Reads that got as far as the log store. Tests compare two values of it: a rise means the cache
// had to fetch, and no change means it answered from its own pages.
uint64_t LogReads(const ActorRef& log) {
  return CallExternal(0, log, &BlockStore::LogStoreControl::GetPerformance).reads;
}

/// The cache switched on at the start: a data file and an LMDB page index
/// for 1 MiB of pages in the client directory.
class EnabledAdapterTest : public AdapterFixture {
 protected:
  // Both defaults are needed because the test framework constructs the fixture without arguments;
  // ClientRun passes its own directory and policy.
  explicit EnabledAdapterTest(const boost::filesystem::path& clientRoot = {},
                              BlockStore::CacheResetPolicy policy = BlockStore::CacheResetPolicy::Keep) {
    // The root has to be known before MakeAdapter, so that the cache of a second run opens the
    // files the first one left.
    clientRoot_ = clientRoot;
    Configure("Size", 1u);
    Configure("PageIndexFlushInterval", 0u);
    // Dirty pages wait for the write-back far longer than any test runs.
    Configure("UploadDelay", 3600000u);
    MakeAdapter(policy);
    StartWithFileStore();
    CallExternal(0, fileNodes_, &FileStore::FileNodeManagerBase::Create, kFile);
    EnsureFile(kFile);
  }
};

TEST_F(EnabledAdapterTest, TheEnabledCacheKeepsItsFilesInTheCacheDirectory) {
  const BlockStore::CacheInfo info = CallExternal(0, adapter_, &CacheControl::GetCacheInfo);
  EXPECT_TRUE(info.enabled);
  EXPECT_EQ(info.pageSize, BlockStore::BlockBuffer::RawBufferSize());
  // The data file grows on demand towards the configured size.
  EXPECT_EQ(info.maxConfiguredSize, kPages * info.pageSize);
  EXPECT_GE(info.totalPages, 4u);
  EXPECT_LE(info.totalPages, kPages);
  // Both parts must exist on disk: the page data in "store" and the index, whose "data.mdb" is the
  // name LMDB gives its data file inside an environment directory.
  EXPECT_TRUE(boost::filesystem::exists(CacheDirectory() / "store"));
  EXPECT_TRUE(boost::filesystem::exists(CacheDirectory() / "meta" / "data.mdb"));
}

TEST_F(EnabledAdapterTest, AReadFetchesMissingBlocksOnceAndThenServesThemFromTheCache) {
  // The blocks are put straight into the log store, so the cache has not seen them and the first
  // read through it must miss.
  BlockStore::PutRequest below = MakePut(kFile, {"zero", "one"});
  for (BlockStore::Block& block : below.blocks) {
    block.RemoveMetadataAttribute();
  }
  PutThrough(log_, &below);
  const uint64_t before = LogReads(log_);
  const std::vector<BlockStore::Block> first = GetThrough(adapter_, kFile, 2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(TextOf(first[1]), "one");
  EXPECT_GT(LogReads(log_), before);
  // Read again instead of adding to the earlier value, because the number of reads one fetch takes
  // is not fixed. Only the second pass has an exact expectation: no further read at all.
  const uint64_t fetched = LogReads(log_);
  const std::vector<BlockStore::Block> second = GetThrough(adapter_, kFile, 2);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(TextOf(second[0]), "zero");
  EXPECT_EQ(LogReads(log_), fetched);
}

TEST_F(EnabledAdapterTest, WrittenBlocksStayInTheCacheUntilADisableWritesThemBack) {
  BlockStore::PutRequest put = MakePut(kFile, {"zero"}, 0, kBlockSize);
  PutThrough(adapter_, &put);
  EXPECT_EQ(CallExternal(0, adapter_, &CacheControl::GetDirtyObjects), std::set<FileId>{kFile});
  // An empty answer from below shows that the put was acknowledged while its data existed only in
  // the cache.
  EXPECT_TRUE(GetThrough(log_, kFile, 1).empty());
  const std::vector<BlockStore::Block> cached = GetThrough(adapter_, kFile, 1);
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(TextOf(cached[0]), "zero");

  // As the object-store scheduler sets it when its upload window opens.
  CallExternal(0, adapter_, &CacheControl::SetBackendPutLimit, 16u);
  CallExternal(0, adapter_, &CacheControl::EnableBackendWrites);
  // A disable with Flush writes dirty pages below before it switches off. It relies on the two
  // calls before it, the limit and the enabled write-back, to have the right to write.
  CallExternal(0, adapter_, &CacheControl::DisableCache, CacheControl::FlushPolicy::Flush);
  const std::vector<BlockStore::Block> below = GetThrough(log_, kFile, 1);
  ASSERT_EQ(below.size(), 1u);
  EXPECT_EQ(TextOf(below[0]), "zero");
  // Checked after the data: the disable must both deliver the block and leave the cache off.
  EXPECT_FALSE(CallExternal(0, adapter_, &CacheControl::GetCacheInfo).enabled);
}

TEST_F(EnabledAdapterTest, ADeleteRemovesTheFilesDirtyPagesBeforeItGoesBelow) {
  BlockStore::PutRequest put = MakePut(kFile, {"zero", "one"}, 0, 2 * kBlockSize);
  PutThrough(adapter_, &put);
  // Deletes while both blocks are still dirty and unknown below. The cache has to forget them
  // itself; otherwise a later write-back would bring a deleted file's blocks back.
  CallExternal(0, adapter_, &BlockStore::BlockStoreBase::Delete, kFile);
  EXPECT_TRUE(CallExternal(0, adapter_, &CacheControl::GetDirtyObjects).empty());
  // The delete is passed on exactly once, even though the log store never received a block of the
  // file.
  EXPECT_EQ(CallExternal(0, log_, &BlockStore::LogStoreControl::GetPerformance).deletes, 1u);
  // Nothing comes back to a disable's write-back either.
  CallExternal(0, adapter_, &CacheControl::DisableCache, CacheControl::FlushPolicy::Flush);
  // Neither a put limit nor the write-back was enabled in this test, so the flush can only succeed
  // because nothing is left to write.
  EXPECT_TRUE(GetThrough(log_, kFile, 2).empty());
}

TEST_F(EnabledAdapterTest, AnImmediateInvalidationDropsTheRangeAndTellsTheFileStoreAndTheObserver) {
  BlockStore::PutRequest below = MakePut(kFile, {"zero", "one"});
  for (BlockStore::Block& block : below.blocks) {
    block.RemoveMetadataAttribute();
  }
  PutThrough(log_, &below);
  ASSERT_EQ(GetThrough(adapter_, kFile, 2).size(), 2u);
  const uint64_t cached = LogReads(log_);
  // A second read that leaves the counter alone proves the blocks are cached. Without this, the
  // rise after the invalidation would prove nothing.
  ASSERT_EQ(GetThrough(adapter_, kFile, 2).size(), 2u);
  ASSERT_EQ(LogReads(log_), cached);

  // The last argument selects the immediate form: the range is gone when the call returns. The
  // queued form, with false, needs a separate wait before its effect may be relied on.
  CallExternal(0, adapter_, &BlockStore::BlockStoreInvalidate::InvalidateRange, kFile,
               BlockStore::Interval<unsigned int>{0, 2}, true);
  // Checked straight after the call with nothing in between, so the file store must have been told
  // before the invalidation returned.
  EXPECT_EQ(fileStoreCalls_->Count("InvalidateCache"), 1);
  // The relay is sent, not awaited: a call of our own behind it lands after.
  CallExternal(0, observer_, &BlockStore::CacheObserver::OnFileClean, kFile);
  // The exact list also shows that the observer heard of the invalidation once and received
  // nothing else before the marker call.
  EXPECT_EQ(observerCalls_->Calls(), (std::vector<std::string>{"OnFileInvalidated", "OnFileClean"}));
  ASSERT_EQ(GetThrough(adapter_, kFile, 2).size(), 2u);
  // The blocks still come back complete, but now at the cost of a read below.
  EXPECT_GT(LogReads(log_), cached);
  EXPECT_EQ(CallExternal(0, adapter_, &CacheControl::GetCachePerformance)
                .counters[BlockStore::CacheStatistics::kInvalidateRequests],
            1u);
}

/// One client's actors over a client directory that outlives them.
class ClientRun : public EnabledAdapterTest {
 public:
  // Creating an object starts a client and destroying it stops the client, so the lifetime of a
  // ClientRun variable is one run. Two runs over the same root must not overlap, which is why the
  // tests close the first in a block of its own.
  explicit ClientRun(const boost::filesystem::path& root,
                     BlockStore::CacheResetPolicy policy = BlockStore::CacheResetPolicy::Keep)
      : EnabledAdapterTest(root, policy) {}
  // TestBody is pure virtual in the framework's base class. The empty override lets plain tests
  // create the fixture as an object, and the using declarations below open its protected members
  // to them.
  void TestBody() override {}
  using EnabledAdapterTest::adapter_;
  using EnabledAdapterTest::GetThrough;
  using EnabledAdapterTest::log_;
  using EnabledAdapterTest::MakePut;
  using EnabledAdapterTest::PutThrough;
};

TEST(EnabledAdapterRestartTest, DirtyBlocksSurviveAStopAndAreServedByTheNextStart) {
  TempDir client;
  {
    // This scope ends the first run: its destructor stops the actors and releases the cache files
    // before the second run opens them.
    ClientRun run(client.Path());
    BlockStore::PutRequest put = ClientRun::MakePut(kFile, {"zero", "one"}, 0, 2 * kBlockSize);
    run.PutThrough(run.adapter_, &put);
  }
  // Same directory and the default policy Keep, so this start takes over the pages it finds.
  ClientRun run(client.Path());
  const uint64_t before = LogReads(run.log_);
  const std::vector<BlockStore::Block> blocks = run.GetThrough(run.adapter_, kFile, 2);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(TextOf(blocks[0]), "zero");
  EXPECT_EQ(TextOf(blocks[1]), "one");
  // Served from the pages of the first run: the stage below never had them.
  EXPECT_EQ(LogReads(run.log_), before);
  // The blocks must come back as dirty, not merely readable: they are still owed to the log store,
  // and a restart that marked them clean would let them be dropped unwritten.
  EXPECT_EQ(CallExternal(0, run.adapter_, &CacheControl::GetDirtyObjects), std::set<FileId>{kFile});
}

TEST(EnabledAdapterRestartTest, AStartWithTheResetPolicyDiscardsWhatTheCacheHeld) {
  TempDir client;
  {
    ClientRun run(client.Path());
    BlockStore::PutRequest put = ClientRun::MakePut(kFile, {"zero", "one"}, 0, 2 * kBlockSize);
    run.PutThrough(run.adapter_, &put);
  }
  // Differs from the restart above only in the policy, so the loss of the pages can be put down to
  // Reset alone.
  ClientRun run(client.Path(), BlockStore::CacheResetPolicy::Reset);
  EXPECT_TRUE(CallExternal(0, run.adapter_, &CacheControl::GetDirtyObjects).empty());
  const uint64_t before = LogReads(run.log_);
  // Nothing of the first run's pages is left: the read goes below, where
  // the blocks never arrived.
  EXPECT_TRUE(run.GetThrough(run.adapter_, kFile, 2).empty());
  // An empty answer alone could also come from an index that believes the blocks do not exist. The
  // rise shows the cache really asked below.
  EXPECT_GT(LogReads(run.log_), before);
}

/// Hears the cache's enable state.
class StateListener {
 public:
  virtual ~StateListener() = default;
  virtual void OnState(bool enabled) = 0;
  virtual std::vector<bool> States() = 0;
};

// Records every notification in order of arrival. The vector needs no lock, because it is reached
// only through calls to this actor, and States() returns a copy that later notifications do not
// change.
class StateActor : public CallableActor<StateListener> {
 public:
  void OnState(bool enabled) override { states_.push_back(enabled); }
  std::vector<bool> States() override { return states_; }

 private:
  std::vector<bool> states_;
};

TEST_F(EnabledAdapterTest, StateObserversHearEachSwitchOnceAndARepeatedEnableChangesNothing) {
  const ActorRef listener =
      system_.CreateActorOf(system_.GetDispatcher(), "Listener", [] { return new StateActor(); });
  // Builds a new handler object on each use. That adding two of them yields single notifications,
  // and that a third one removes the registration, shows that handlers are matched by what they
  // call and not by their address.
  const auto handler = [&] {
    return std::shared_ptr<EventHandlerBase<bool>>(
        std::make_shared<ActorEventHandler<StateListener, bool>>(listener, &StateListener::OnState));
  };
  CallExternal(0, adapter_, &CacheControl::AddStateObserver, handler());
  CallExternal(0, adapter_, &CacheControl::AddStateObserver, handler());
  LogCapture log("DataCache");
  // The cache is on already: this is logged and otherwise ignored, and the listener hears nothing.
  CallExternal(0, adapter_, &CacheControl::EnableCache, BlockStore::CacheResetPolicy::Keep);
  EXPECT_EQ(log.Count("Cache already enabled."), 1);
  CallExternal(0, adapter_, &CacheControl::DisableCache, CacheControl::FlushPolicy::NoFlush);
  // A repeated disable is silent: one log line and one notification for the two calls.
  CallExternal(0, adapter_, &CacheControl::DisableCache, CacheControl::FlushPolicy::NoFlush);
  CallExternal(0, adapter_, &CacheControl::EnableCache, BlockStore::CacheResetPolicy::Keep);
  EXPECT_EQ(log.Count("Cache disabled."), 1);
  EXPECT_EQ(log.Count("Cache enabled."), 1);
  // One entry for each real change, off and then on. The state at registration is not reported, or
  // the list would begin with true. Asking the listener itself queues this call behind the
  // notifications already sent.
  EXPECT_EQ(CallExternal(0, listener, &StateListener::States), (std::vector<bool>{false, true}));

  CallExternal(0, adapter_, &CacheControl::RemoveStateObserver, handler());
  CallExternal(0, adapter_, &CacheControl::DisableCache, CacheControl::FlushPolicy::NoFlush);
  // Unchanged although the cache has just been switched off, so the removal took effect.
  EXPECT_EQ(CallExternal(0, listener, &StateListener::States), (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace adapter_test

namespace adapter_test {
namespace {

TEST_F(EnabledAdapterTest, AQueuedInvalidationDropsTheBlocksChangedBelowBeforeTheWaitReturns) {
  BlockStore::PutRequest first = MakePut(kFile, {"zero", "one"});
  for (BlockStore::Block& block : first.blocks) {
    block.RemoveMetadataAttribute();
  }
  PutThrough(log_, &first);
  // Brings both blocks into the cache, which is what makes the later change below invisible to
  // readers.
  ASSERT_EQ(GetThrough(adapter_, kFile, 2).size(), 2u);
  // Another writer changes block 1 below the cache.
  BlockStore::PutRequest second;
  second.id = BlockStore::ExtendedObjectId(kFile);
  second.blocks.push_back(MakeBlock(1, "ONE"));
  PutThrough(log_, &second);
  // The stale "one" is expected here: the cache does not watch the log store, and only an
  // invalidation makes it look again.
  ASSERT_EQ(TextOf(GetThrough(adapter_, kFile, 2)[1]), "one");

  // The range starts at block 0 and reaches far past the file's two blocks, so the whole file is
  // covered. The final false queues the work instead of doing it within the call.
  CallExternal(0, adapter_, &BlockStore::BlockStoreInvalidate::InvalidateRange, kFile,
               BlockStore::Interval<unsigned int>{0, 0xFFFFFFFFu}, false);
  // Reading before this wait returns could still give the old block. Once it returns, the queued
  // invalidations of the listed files have been applied.
  CallExternal(0, adapter_, &BlockStore::CacheInvalidationControl::AwaitFileInvalidations,
               std::vector<FileId>{kFile});
  const std::vector<BlockStore::Block> blocks = GetThrough(adapter_, kFile, 2);
  ASSERT_EQ(blocks.size(), 2u);
  // Block 0 did not change below but lies in the range too; it must come back intact after the
  // refetch.
  EXPECT_EQ(TextOf(blocks[0]), "zero");
  EXPECT_EQ(TextOf(blocks[1]), "ONE");
  EXPECT_EQ(fileStoreCalls_->Count("InvalidateCache"), 1);
}

TEST_F(EnabledAdapterTest, FlushAllLeavesADiskCachesDirtyPagesButFlushesTheStageBelow) {
  BlockStore::PutRequest put = MakePut(kFile, {"zero"}, 0, kBlockSize);
  PutThrough(adapter_, &put);
  // Limit and write-back are opened first, so the pages that FlushAll leaves dirty are left by its
  // own rule and not for lack of permission.
  CallExternal(0, adapter_, &CacheControl::SetBackendPutLimit, 16u);
  CallExternal(0, adapter_, &CacheControl::EnableBackendWrites);
  CallExternal(0, adapter_, &BlockStore::BlockStoreBase::FlushAll);
  EXPECT_EQ(CallExternal(0, adapter_, &CacheControl::GetDirtyObjects), std::set<FileId>{kFile});
  // The forced flush writes them back.
  CallExternal(0, adapter_, &CacheControl::FlushCache);
  EXPECT_TRUE(CallExternal(0, adapter_, &CacheControl::GetDirtyObjects).empty());
  ASSERT_EQ(GetThrough(log_, kFile, 1).size(), 1u);
}

/// The cache of the in-memory entry point: pages and page index in memory.
class MemoryAdapterTest : public AdapterFixture {
 protected:
  MemoryAdapterTest() {
    Configure("PageIndexFlushInterval", 0u);
    Configure("UploadDelay", 3600000u);
    // Creates the actor directly instead of through MakeAdapter, as the in-memory cache has an
    // entry point of its own. release() hands the object over to the actor system, which then owns
    // it. The last argument is the size in MiB, as the check of maxConfiguredSize confirms.
    adapter_ = system_.CreateActorOf(system_.GetDispatcher(), "DataCache", [this] {
      return BlockStore::CreateMemoryCacheAdapter(log_, nullptr, manager_, 1).release();
    });
    StartWithFileStore();
    CallExternal(0, fileNodes_, &FileStore::FileNodeManagerBase::Create, kFile);
    EnsureFile(kFile);
  }
};

TEST_F(MemoryAdapterTest, FlushAllWritesAMemoryCachesDirtyPagesBack) {
  const BlockStore::CacheInfo info = CallExternal(0, adapter_, &CacheControl::GetCacheInfo);
  EXPECT_TRUE(info.enabled);
  EXPECT_EQ(info.maxConfiguredSize, kPages * info.pageSize);
  BlockStore::PutRequest put = MakePut(kFile, {"zero"}, 0, kBlockSize);
  PutThrough(adapter_, &put);
  ASSERT_EQ(GetThrough(adapter_, kFile, 1).size(), 1u);
  // The block is readable through the cache but absent below, so its later arrival can only be the
  // work of FlushAll.
  EXPECT_TRUE(GetThrough(log_, kFile, 1).empty());
  CallExternal(0, adapter_, &CacheControl::SetBackendPutLimit, 16u);
  CallExternal(0, adapter_, &CacheControl::EnableBackendWrites);
  // The opposite of the disk cache above: pages held in memory would not outlive the process, so
  // here FlushAll has to write them below.
  CallExternal(0, adapter_, &BlockStore::BlockStoreBase::FlushAll);
  EXPECT_TRUE(CallExternal(0, adapter_, &CacheControl::GetDirtyObjects).empty());
  const std::vector<BlockStore::Block> below = GetThrough(log_, kFile, 1);
  ASSERT_EQ(below.size(), 1u);
  EXPECT_EQ(TextOf(below[0]), "zero");
}

/// The chain with the object-store scheduler below the log store, whose
/// windows the cache follows.
class ScheduledAdapterTest : public AdapterFixture {
 protected:
  // The argument true adds the scheduler to the chain. The rest is set up as for the disk cache,
  // so differences in behaviour come from the scheduler.
  ScheduledAdapterTest() : AdapterFixture(true) {
    Configure("Size", 1u);
    Configure("PageIndexFlushInterval", 0u);
    Configure("UploadDelay", 3600000u);
    MakeAdapter();
    StartWithFileStore();
    CallExternal(0, fileNodes_, &FileStore::FileNodeManagerBase::Create, kFile);
    EnsureFile(kFile);
  }
};

TEST_F(ScheduledAdapterTest, DirtyPagesAreWrittenBackThroughTheScheduler) {
  BlockStore::PutRequest put = MakePut(kFile, {"zero"}, 0, kBlockSize);
  PutThrough(adapter_, &put);
  // No put limit is set by hand here. The flush succeeds only if the scheduler has given the cache
  // its window.
  CallExternal(0, adapter_, &CacheControl::EnableBackendWrites);
  CallExternal(0, adapter_, &CacheControl::DisableCache, CacheControl::FlushPolicy::Flush);
  const std::vector<BlockStore::Block> below = GetThrough(log_, kFile, 1);
  ASSERT_EQ(below.size(), 1u);
  EXPECT_EQ(TextOf(below[0]), "zero");
}

TEST_F(ScheduledAdapterTest, EveryEnableTakesTheSchedulersUploadWindow) {
  const ObjectStoreInfo store = CallExternal(0, scheduler_, &ObjectStoreSchedulerBase::GetInfo);
  // The write-back's window follows the upload window (ten requests per
  // connection, at most 640); its own default would hide a lost window.
  const uint32_t window = BlockStore::ClampUpdateRequests(store.putWindow, 10, 640);
  ASSERT_NE(window, 32u);
  // The first pass checks the window after the start, the second after the disable and enable that
  // end the first pass. An enable that fell back to a default would show only in the second.
  for (int enable = 0; enable < 2; ++enable) {
    SCOPED_TRACE(enable);
    const BlockStore::CachePerformance performance = CallExternal(0, adapter_, &CacheControl::GetCachePerformance);
    EXPECT_EQ(performance.counters[BlockStore::CacheStatistics::kBackendWritesLimit], window);
    CallExternal(0, adapter_, &CacheControl::DisableCache, CacheControl::FlushPolicy::Flush);
    CallExternal(0, adapter_, &CacheControl::EnableCache, BlockStore::CacheResetPolicy::Keep);
  }
}

// 204 * 5120 = 1044480 bytes is less than the 1048576 of one MiB. Rounding down would report a
// size of 0, so the size is rounded up, while Capacity gives the exact bytes.
TEST_F(EnabledAdapterTest, TheSettingsInEffectReportTheEnginesSizeInWholeMiBAndBytes) {
  const Config::EffectiveConfigMap settings = CallExternal(0, adapter_, &Config::Configurable::GetSettings);
  ASSERT_TRUE(settings.at("DataCache.Size").effective.has_value());
  // 204 pages of 5120 bytes, rounded up to whole MiB.
  EXPECT_EQ(settings.at("DataCache.Size").effective->GetUInt32(), 1u);
  ASSERT_TRUE(settings.at("DataCache.Capacity").effective.has_value());
  EXPECT_EQ(settings.at("DataCache.Capacity").effective->GetUInt64(),
            kPages * BlockStore::BlockBuffer::RawBufferSize());
}

}  // namespace
}  // namespace adapter_test
