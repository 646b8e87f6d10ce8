// Read-ahead: the stream of one object, the object, directory and combined
// prefetchers, the manager's issuing within its limit, and the prefetching
// stage on a file store actor.
#include <deque>
#include <future>
#include <set>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BlockStore/Pipeline/Prefetching/CombinedObjectPrefetcher.h"
#include "BlockStore/Pipeline/Prefetching/DirectoryPrefetcher.h"
#include "BlockStore/Pipeline/Prefetching/LruCache.h"
#include "BlockStore/Pipeline/Prefetching/ObjectPrefetcher.h"
#include "BlockStore/Pipeline/Prefetching/PrefetcherManager.h"
#include "FileSystemRefusals.h"
#include "LogCapture.h"
#include "unit/BlockPipeline/FileStoreFixture.h"
#include "TestDeadline.h"

namespace PipelineTest {
namespace {

using BlockStore::BlockRange;
using BlockStore::GetRequest;
using BlockStore::PrefetcherSettings;
using BlockStore::PrefetchOutcome;
using BlockStore::PrefetchRange;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const FileId kFile(31, 4);
const FileId kDirectory(30, 4);

/// A 64-block horizon of data prefetching and no memory prefetching, so that
/// expected ranges read plainly.
PrefetcherSettings DataOnly() {
  PrefetcherSettings settings;
  settings.maxPrefetchHorizonBytes = 16 * kBlockSize;
  settings.memoryPrefetchHorizonBytes = 0;
  return settings;
}

GetRequest Read(uint32_t first, uint32_t end, uint32_t size = 100, const FileId& id = kFile) {
  return MakeGet(id, first, end, {}, size);
}

/// What the block chain reports for a prefetch that fetched every block.
PrefetchOutcome FetchedFromBelow(const GetRequest& request) {
  PrefetchOutcome outcome;
  const uint32_t count = request.interval.end - request.interval.first;
  outcome.blockSources.assign(count, 0);
  outcome.cacheBlocks = count;
  outcome.cacheBytes = count * kBlockSize;
  return outcome;
}

class StreamTest : public ::testing::Test, public BlockStore::PrefetchStreamOwner {
 protected:
  StreamTest() { BlockStore::BlockBuffer::SetBlockDataSize(kBlockSize); }

  uint32_t GetPrefetchLimit(uint32_t last, double factor) override {
    return last + static_cast<uint32_t>(horizon * factor);
  }
  uint32_t horizon = 16;
};

TEST_F(StreamTest, WindowRampAndNextRange) {
  BlockStore::PrefetchStream stream(this, {10, 12}, 4, 0, 0.0);
  EXPECT_EQ(stream.Window(), (BlockRange{10, 12}));
  EXPECT_EQ(stream.NextPrefetchBlock(), 12u);
  EXPECT_EQ(stream.LastRequestedBlock(), 11u);
  EXPECT_TRUE(stream.GetNextPrefetchRange(100).IsEmpty());

  const std::vector<double> factors = {0.0, 0.25, 0.5, 0.75, 1.0, 1.0};
  for (size_t i = 0; i < factors.size(); ++i) {
    stream.OnClientIo({static_cast<uint32_t>(12 + i), static_cast<uint32_t>(13 + i)});
    EXPECT_DOUBLE_EQ(stream.SeqFactor(), factors[i]) << i;
  }
  // Last read [17, 18): up to 17 + 16 may be prefetched, at most 4 now.
  EXPECT_EQ(stream.GetNextPrefetchRange(4), (BlockRange{18, 22}));
  EXPECT_EQ(stream.GetNextPrefetchRange(0), (BlockRange{}));
  stream.OnPrefetchIssued({18, 34});
  EXPECT_TRUE(stream.GetNextPrefetchRange(100).IsEmpty());
  EXPECT_EQ(stream.Window().limit, 34u);

  BlockStore::PrefetchStream zero(this, {0, 0}, 4, 0, 0.0);
  zero.OnClientIo({0, 0});
  EXPECT_EQ(zero.LastRequestedBlock(), 0u);
}

TEST_F(StreamTest, UsageCountsPrefetchedBlocksThatClientsReadAfterwards) {
  BlockStore::PrefetchUsage usage(10, 10);
  PrefetchOutcome outcome;
  outcome.blockSources = {0, 1, 0};
  outcome.cacheBytes = 2 * 100;
  usage.RecordPrefetch({12, 15}, outcome);
  EXPECT_EQ(usage.CountState(1), 2u);
  EXPECT_EQ(usage.UnproductiveBytes(), 200u);
  // Before the first block the position wraps: no state, bytes still count.
  usage.RecordPrefetch({5, 6}, outcome);
  EXPECT_EQ(usage.CountState(1), 2u);
  EXPECT_EQ(usage.UnproductiveBytes(), 400u);

  GetRequest read = Read(12, 15);
  std::vector<BlockStore::Block> blocks = {MakeDataBlock(12, 100, true), MakeDataBlock(13, 100, true),
                                           MakeDataBlock(14, 100, true)};
  usage.RecordRead(read, blocks);
  EXPECT_EQ(usage.CountState(2), 2u);
  EXPECT_EQ(usage.ProductiveBytes(), 200u);
  EXPECT_EQ(usage.UnproductiveBytes(), 200u);
  usage.RecordRead(read, blocks);
  EXPECT_EQ(usage.ProductiveBytes(), 200u);
  // A read the memory cache served part of is not counted.
  read.blockSizes = {100};
  usage.RecordPrefetch({12, 15}, outcome);
  usage.RecordRead(read, blocks);
  EXPECT_EQ(usage.CountState(1), 2u);
  EXPECT_EQ(usage.ProductiveBytes(), 200u);
}

class ObjectPrefetcherTest : public ::testing::Test {
 protected:
  ObjectPrefetcherTest() { BlockStore::BlockBuffer::SetBlockDataSize(kBlockSize); }
};

TEST_F(ObjectPrefetcherTest, SequentialReadsRampUpAndStopAtTheEnd) {
  PrefetcherSettings settings = DataOnly();
  settings.maxPrefetchHorizonBytes = 4 * 4 * kBlockSize;  // 16 blocks
  auto prefetcher = std::make_shared<BlockStore::ObjectPrefetcher>(settings, Read(20, 24), false);
  EXPECT_EQ(prefetcher->BlockLimit(), 99u);
  EXPECT_EQ(prefetcher->HorizonBlocks(), 16u);
  auto first = prefetcher->OnGet(Read(20, 24), {});
  ASSERT_TRUE(first);
  EXPECT_THAT(prefetcher->GetNextPrefetchIos(100), IsEmpty());
  first(Read(20, 24), {});

  auto second = prefetcher->OnGet(Read(24, 28), {});
  ASSERT_TRUE(second);
  const std::vector<PrefetchRange> ranges = prefetcher->GetNextPrefetchIos(100);
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].start, 28u);
  EXPECT_EQ(ranges[0].limit, 32u);
  EXPECT_FALSE(ranges[0].memory);

  // A jump forward or back is not this stream's.
  EXPECT_FALSE(prefetcher->OnGet(Read(40, 41), {}));
  EXPECT_FALSE(prefetcher->OnGet(Read(5, 6), {}));

  // Near the end nothing past the last block is proposed.
  auto nearEnd = std::make_shared<BlockStore::ObjectPrefetcher>(settings, Read(90, 94), false);
  for (uint32_t first = 90; first < 100; first += 4) {
    auto done = nearEnd->OnGet(Read(first, std::min(first + 4, 100u)), {});
    for (const PrefetchRange& range : nearEnd->GetNextPrefetchIos(100)) {
      EXPECT_LE(range.limit, 100u);
    }
    done(Read(first, std::min(first + 4, 100u)), {});
  }
  nearEnd->OnDelete(kFile);
  EXPECT_EQ(nearEnd->BlockLimit(), 0u);
}

TEST_F(ObjectPrefetcherTest, MissWithinThePrefetchedIntervalStartsTheStreamAgain) {
  auto prefetcher = std::make_shared<BlockStore::ObjectPrefetcher>(DataOnly(), Read(0, 4), false);
  uint32_t end = 0;
  for (uint32_t first = 0; first < 48; first += 4) {
    auto done = prefetcher->OnGet(Read(first, first + 4), {});
    ASSERT_TRUE(done) << first;
    for (const PrefetchRange& range : prefetcher->GetNextPrefetchIos(100)) {
      prefetcher->OnPrefetchFinished(range, FetchedFromBelow(Read(range.start, range.limit)));
      end = std::max(end, range.limit);
    }
    done(Read(first, first + 4), {});
  }
  const BlockStore::PrefetchUsageStats before = prefetcher->GetUsageStats();
  GetRequest miss = Read(40, 44);
  miss.cacheBlocks = 4;
  auto done = prefetcher->OnGet(Read(48, 52), {});
  ASSERT_TRUE(done);
  done(miss, {});
  EXPECT_FALSE(prefetcher->IsValid());
  EXPECT_FALSE(prefetcher->OnGet(Read(52, 56), {}));
  EXPECT_TRUE(prefetcher->OnGet(Read(0, 4), {}));
  const BlockStore::PrefetchUsageStats after = prefetcher->GetUsageStats();
  EXPECT_EQ(after.unproductiveBlocks, before.unproductiveBlocks);
  EXPECT_EQ(after.unproductiveBytes, before.unproductiveBytes);
  EXPECT_GT(end, 48u);
}

TEST_F(ObjectPrefetcherTest, CombinedPairKeepsTheNearBlocksInMemoryAndTheFarOnesBelow) {
  PrefetcherSettings settings = DataOnly();
  settings.memoryPrefetchHorizonBytes = 2 * kBlockSize;
  BlockStore::CombinedObjectPrefetcher pair(settings, Read(0, 4));
  auto first = pair.OnGet(Read(0, 4), {});
  ASSERT_TRUE(first);
  first(Read(0, 4), {});
  auto second = pair.OnGet(Read(4, 8), {});
  ASSERT_TRUE(second);

  // Room for one block: the memory part, nearest, has it alone.
  std::vector<PrefetchRange> ranges = pair.GetNextPrefetchIos(1);
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_TRUE(ranges[0].memory);
  EXPECT_EQ(ranges[0].start, 8u);
  EXPECT_EQ(ranges[0].limit, 9u);

  ranges = pair.GetNextPrefetchIos(100);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_TRUE(ranges[0].memory);
  EXPECT_EQ(ranges[0].start, 9u);
  EXPECT_EQ(ranges[0].limit, 10u);
  // The data part starts behind the memory horizon: two blocks after the read.
  EXPECT_FALSE(ranges[1].memory);
  EXPECT_EQ(ranges[1].start, 10u);
  EXPECT_EQ(ranges[1].limit, 12u);

  // A memory-cache miss inside what the memory part prefetched ends the pair.
  for (const PrefetchRange& range : {PrefetchRange{BlockStore::ExtendedObjectId(kFile), 8, 10, true, false}}) {
    pair.OnPrefetchFinished(range, FetchedFromBelow(Read(range.start, range.limit)));
  }
  second(Read(4, 8), {});
  GetRequest missed = Read(8, 9);
  missed.flags = BlockStore::GetRequest::kMemoryCacheMiss;
  EXPECT_FALSE(pair.OnGet(missed, {}));
  EXPECT_FALSE(pair.IsValid());
  EXPECT_THAT(pair.GetNextPrefetchIos(100), IsEmpty());
}

class DirectoryPrefetcherTest : public ObjectPrefetcherTest {
 protected:
  DirectoryPrefetcherTest() {
    context_.directory = BlockStore::ExtendedObjectId(kDirectory);
    context_.files = std::make_shared<std::vector<FileId>>();
    for (uint32_t i = 0; i < 30; ++i) {
      context_.files->push_back(FileId(100 + i, 4));
    }
  }
  GetRequest ReadOf(uint32_t file) { return Read(0, 1, 4, (*context_.files)[file]); }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  BlockStore::IoPrefetchContext context_;
};

TEST_F(DirectoryPrefetcherTest, ThirdFileReadPrefetchesTheFirstBlocksOfTheOthersInListingOrder) {
  PrefetcherSettings settings;
  settings.directoryFileBytes = 2 * kBlockSize;
  auto prefetcher = std::make_shared<BlockStore::DirectoryPrefetcher>(context_, settings, clock_);
  prefetcher->OnGet(ReadOf(0), context_);
  prefetcher->OnGet(ReadOf(2), context_);
  EXPECT_THAT(prefetcher->GetNextPrefetchIos(100), IsEmpty());
  prefetcher->OnGet(ReadOf(4), context_);
  EXPECT_EQ(prefetcher->MaxPrefetch(), 16u);

  // One block at a time resumes the front file.
  std::vector<PrefetchRange> ranges = prefetcher->GetNextPrefetchIos(1);
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].objectId.objectId, (*context_.files)[1]);
  EXPECT_EQ(ranges[0].start, 0u);
  ranges = prefetcher->GetNextPrefetchIos(100);
  std::vector<std::pair<FileId, uint32_t>> got;
  for (const PrefetchRange& range : ranges) {
    EXPECT_EQ(range.limit, range.start + 1);
    got.emplace_back(range.objectId.objectId, range.start);
  }
  // File 1 block 1, then two blocks of each file not being read, 16 files
  // in all, accessed files skipped.
  std::vector<std::pair<FileId, uint32_t>> expected = {{(*context_.files)[1], 1}};
  uint32_t files = 1;
  for (uint32_t i = 3; files < 16; ++i) {
    if (i == 4) {
      continue;
    }
    expected.emplace_back((*context_.files)[i], 0);
    expected.emplace_back((*context_.files)[i], 1);
    ++files;
  }
  EXPECT_EQ(got, expected);
  EXPECT_THAT(prefetcher->GetNextPrefetchIos(100), IsEmpty());
}

TEST_F(DirectoryPrefetcherTest, FilesTurnInactiveOnlyAfterTheTimeout) {
  PrefetcherSettings settings;
  auto prefetcher = std::make_shared<BlockStore::DirectoryPrefetcher>(context_, settings, clock_);
  for (uint32_t file : {0u, 1u, 2u}) {
    prefetcher->OnGet(ReadOf(file), context_);
  }
  clock_->Advance(std::chrono::milliseconds(settings.inactiveTimeoutMs));
  prefetcher->GetNextPrefetchIos(1);
  EXPECT_EQ(prefetcher->FilesAccessed(), 3u);
  clock_->Advance(std::chrono::milliseconds(1));
  prefetcher->GetNextPrefetchIos(1);
  EXPECT_EQ(prefetcher->FilesAccessed(), 0u);
}

TEST_F(DirectoryPrefetcherTest, CountsFinishedRangesThatMeetTheRead) {
  auto prefetcher = std::make_shared<BlockStore::DirectoryPrefetcher>(context_, PrefetcherSettings(), clock_);
  const BlockStore::ExtendedObjectId file((*context_.files)[7]);
  for (const auto& [start, limit] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {5, 6}, {20, 21}}) {
    prefetcher->OnPrefetchFinished({file, start, limit, false, false}, PrefetchOutcome());
  }
  EXPECT_EQ(prefetcher->CountPrefetchedBlocks(Read(4, 8, 0, file.objectId), context_), 1u);
  BlockStore::IoPrefetchContext elsewhere;
  EXPECT_EQ(prefetcher->CountPrefetchedBlocks(Read(4, 8, 0, file.objectId), elsewhere), 0u);
}

TEST(LruCacheTest, LookupProtectsAnItemFromEviction) {
  BlockStore::LruCache<int, std::string> cache(2);
  cache.Insert(1, "one");
  cache.Insert(2, "two");
  EXPECT_EQ(cache.Lookup(1), "one");
  cache.Insert(3, "three");
  EXPECT_FALSE(cache.Lookup(2));
  EXPECT_EQ(cache.Lookup(1), "one");
  cache.Insert(1, "uno");
  EXPECT_EQ(cache.Lookup(1), "uno");
  EXPECT_EQ(cache.Size(), 2u);
  cache.Erase(1);
  EXPECT_FALSE(cache.Lookup(1));
}

/// The manager's fetcher on the test's thread: prefetch reads wait until the
/// test completes them, so the outstanding reads can be counted exactly.
class HeldFetcher : public BlockStore::Fetcher {
 public:
  void Fetch(const GetRequest& request, Callback callback) override { callback(FetchedFromBelow(request)); }
  void FetchAsync(const GetRequest& request, Callback callback) override {
    pending.emplace_back(request, std::move(callback));
    issued.push_back(request);
    mostPending = std::max(mostPending, pending.size());
  }
  void CompleteAll() {
    while (!pending.empty()) {
      auto [request, callback] = std::move(pending.front());
      pending.pop_front();
      callback(FetchedFromBelow(request));
    }
  }

  std::deque<std::pair<GetRequest, Callback>> pending;
  std::vector<GetRequest> issued;
  size_t mostPending = 0;
};

/// Answers the directory questions from maps, counting them.
class MapDirectories : public BlockStore::DirectoryProvider {
 public:
  BlockStore::ExtendedObjectId AwaitGetParentDirectory(const BlockStore::ExtendedObjectId& id) override {
    ++parentQueries;
    const auto found = parents.find(id.objectId);
    return found == parents.end() ? BlockStore::ExtendedObjectId()
                                  : BlockStore::ExtendedObjectId(found->second, id.snapshotId);
  }
  std::shared_ptr<std::vector<FileId>> AwaitReadDirFiles(const BlockStore::ExtendedObjectId& dir,
                                                         uint32_t /*count*/) override {
    ++listQueries;
    return std::make_shared<std::vector<FileId>>(listings[dir.objectId]);
  }

  std::map<FileId, FileId> parents;
  std::map<FileId, std::vector<FileId>> listings;
  int parentQueries = 0;
  int listQueries = 0;
};

class ManagerTest : public ObjectPrefetcherTest {
 protected:
  BlockStore::PrefetcherManager& Make(const PrefetcherSettings& settings) {
    settings_ = settings;
    manager_ = std::make_unique<BlockStore::PrefetcherManager>(&fetcher_, &directories_, &settings_, clock_);
    return *manager_;
  }
  /// A client read that completes before the next one starts.
  void ClientRead(uint32_t first, uint32_t end, uint32_t size, const FileId& id = kFile) {
    GetRequest request = Read(first, end, size, id);
    auto done = manager_->OnGet(request);
    if (done) {
      done(request, {});
    }
  }
  std::vector<std::pair<uint32_t, uint32_t>> Issued() {
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (const GetRequest& request : fetcher_.issued) {
      ranges.emplace_back(request.interval.first, request.interval.end);
    }
    fetcher_.issued.clear();
    return ranges;
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  HeldFetcher fetcher_;
  MapDirectories directories_;
  PrefetcherSettings settings_;
  std::unique_ptr<BlockStore::PrefetcherManager> manager_;
};

TEST_F(ManagerTest, ReadSequencesAgainstTheirPrefetches) {
  using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
  struct Step {
    uint32_t first;
    uint32_t end;
    Ranges prefetched;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"sequential",
       {{0, 4, {}},
        {4, 8, {{8, 9}, {9, 10}, {10, 11}, {11, 12}}},
        // The previous read has finished, but this one is outstanding: the
        // full horizon at half the ramp.
        {8, 12, {{12, 13}, {13, 14}, {14, 15}, {15, 16}, {16, 17}, {17, 18}, {18, 19}, {19, 20}}},
        {12, 16, {{20, 21}, {21, 22}, {22, 23}, {23, 24}, {24, 25}, {25, 26}, {26, 27}, {27, 28}}}}},
      {"random", {{50, 51, {}}, {3, 4, {}}, {90, 91, {}}, {20, 21, {}}, {70, 72, {}}}},
      {"backwards", {{40, 44, {}}, {36, 40, {}}, {32, 36, {}}}},
      {"up to the end", {{90, 94, {}}, {94, 98, {{98, 99}, {99, 100}}}, {98, 100, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(DataOnly());
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.first);
      ClientRead(step.first, step.end, 100);
      EXPECT_EQ(Issued(), step.prefetched);
      fetcher_.CompleteAll();
      Issued();
    }
  }
}

TEST_F(ManagerTest, SequentialReadOfAGibibyteStaysInsideTheWindowAndTheFile) {
  constexpr uint32_t kBlocks = (1u << 30) / kBlockSize;
  constexpr uint32_t kWindow = 8;
  PrefetcherSettings settings;  // memory and data prefetching, as shipped
  Make(settings);
  manager_->SetMaxPrefetchRequests(kWindow);
  // The data horizon follows the window (8 requests of one block, four
  // times); the data part starts behind the 8 MiB memory horizon.
  const uint32_t horizon = kWindow * 4 + static_cast<uint32_t>(settings.memoryPrefetchHorizonBytes / kBlockSize);
  uint64_t prefetched = 0;
  // Every prefetch lies ahead of the latest read, within the horizon, inside
  // the file, and only fills the stages below.
  auto check = [&](uint32_t readEnd) {
    for (const GetRequest& request : fetcher_.issued) {
      ASSERT_LE(request.interval.end, kBlocks);
      ASSERT_GE(request.interval.first, readEnd);
      ASSERT_LE(request.interval.end, readEnd + horizon);
      ASSERT_TRUE(BlockStore::HasFlag(request, BlockStore::GetRequest::kPrefetch));
      // No key was ever read with: nothing can be decrypted into memory.
      ASSERT_TRUE(BlockStore::HasFlag(request, BlockStore::GetRequest::kFetchOnly));
      prefetched += request.interval.end - request.interval.first;
    }
    fetcher_.issued.clear();
  };
  for (uint32_t first = 0; first < kBlocks; first += 16) {
    ClientRead(first, first + 16, kBlocks);
    check(first + 16);
    // Half of what is outstanding completes before the next read.
    for (size_t i = fetcher_.pending.size() / 2; i > 0; --i) {
      auto [request, callback] = std::move(fetcher_.pending.front());
      fetcher_.pending.pop_front();
      callback(FetchedFromBelow(request));
    }
    check(first + 16);
  }
  fetcher_.CompleteAll();
  // Data reads stay within the window; memory reads beside them as many.
  EXPECT_LE(fetcher_.mostPending, kWindow * 2);
  EXPECT_GT(prefetched, kBlocks / 8);
  const BlockStore::PrefetcherPerformance performance = manager_->GetPerformance();
  EXPECT_EQ(performance.outstandingPrefetches, 0u);
  EXPECT_EQ(performance.outstandingIos + performance.outstandingMemPrefetches, 0u);
  EXPECT_EQ(performance.maxIos, kWindow);
}

TEST_F(ManagerTest, WindowOfZeroPausesAndTheHorizonFollowsTheWindow) {
  CapturedLog& log = CapturedLog::Instance();
  Make(DataOnly());
  log.Clear();
  manager_->SetMaxPrefetchRequests(0);
  ASSERT_TRUE(log.WaitFor("Prefetcher paused.", test_support::kDeadline));
  for (uint32_t first = 0; first < 40; first += 4) {
    ClientRead(first, first + 4, 100);
  }
  EXPECT_THAT(Issued(), IsEmpty());
  manager_->SetMaxPrefetchRequests(64);
  ASSERT_TRUE(log.WaitFor("Prefetcher resumed.", test_support::kDeadline));
  // 64 requests of 64 KiB blocks, four times: a 16 MiB horizon of 256 blocks.
  ClientRead(40, 44, 1000);
  const auto ranges = Issued();
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges.size(), 64u);
}

TEST_F(ManagerTest, FirstReadMakesAnObjectAndADirectoryPrefetcherAndAsksTheDirectoryOnce) {
  directories_.parents[kFile] = kDirectory;
  directories_.parents[FileId(32, 4)] = kDirectory;
  directories_.listings[kDirectory] = {kFile, FileId(32, 4), FileId(33, 4)};
  Make(DataOnly());
  ClientRead(0, 1, 10);
  ASSERT_EQ(manager_->LruList().size(), 2u);
  EXPECT_EQ(manager_->LruList().front()->type, 2u);
  EXPECT_EQ(manager_->IssueList().front()->type, 1u);
  ClientRead(1, 2, 10);
  ClientRead(0, 1, 10, FileId(32, 4));
  EXPECT_EQ(directories_.parentQueries, 2);
  EXPECT_EQ(directories_.listQueries, 1);

  // A deleted file leaves the cached listing and forgets its parent.
  manager_->OnDelete(FileId(32, 4));
  ClientRead(0, 1, 10, FileId(32, 4));
  EXPECT_EQ(directories_.parentQueries, 3);
}

TEST_F(ManagerTest, LeastRecentlyUsedPrefetcherMakesRoomAndKeepsItsFigures) {
  PrefetcherSettings settings = DataOnly();
  settings.maxPrefetchers = 3;
  Make(settings);
  for (uint32_t file = 0; file < 4; ++file) {
    ClientRead(0, 4, 100, FileId(300 + file, 1));
    ClientRead(4, 8, 100, FileId(300 + file, 1));
    fetcher_.CompleteAll();
  }
  const BlockStore::PrefetcherPerformance performance = manager_->GetPerformance();
  EXPECT_EQ(performance.prefetchers, 3u);
  EXPECT_EQ(performance.totalUnproductivePrefetches, 16u);
  EXPECT_EQ(performance.activeUnproductivePrefetches, 12u);
}

class PrefetchStageTest : public FileStoreFixture {};

TEST_F(PrefetchStageTest, SequentialClientReadsAreReadAheadThroughTheChain) {
  constexpr uint32_t kBlocks = 256;
  ApplySettings({Config::Setting("FileStore.MemCacheSize", uint64_t{64 * kBlockSize})});
  StoreBelow(kFile, kBlocks, 100);
  for (uint32_t first = 0; first < kBlocks; first += 4) {
    GetRequest request = MakeGet(kFile, first, first + 4, TestKey(), kBlocks);
    ASSERT_EQ(CallExternal(0, fileStore_, &BlockStore::BlockStoreBase::Get, &request).size(), 4u);
  }
  // Posted prefetch reads run as calls of their own: drain them.
  for (int round = 0; round < 1000; ++round) {
    if (CallExternal(0, fileStore_, &FileStoreProbe::GetPrefetcherPerformance).outstandingPrefetches == 0) {
      break;
    }
  }
  uint32_t prefetches = 0;
  for (const GetRequest& request : bottomState_->Gets()) {
    if (BlockStore::HasFlag(request, BlockStore::GetRequest::kPrefetch)) {
      ++prefetches;
      EXPECT_LE(request.interval.end, kBlocks);
    }
  }
  EXPECT_GT(prefetches, 0u);
  const BlockStore::PrefetcherPerformance performance =
      CallExternal(0, fileStore_, &FileStoreProbe::GetPrefetcherPerformance);
  EXPECT_GT(performance.hits, 0u);

  // Switched off, reads pass without prefetching.
  CallExternal(0, fileStore_, &FileStoreProbe::SetPrefetchEnabled, false);
  const size_t before = bottomState_->GetCount();
  GetRequest request = MakeGet(FileId(77, 1), 0, 4, TestKey(), kBlocks);
  CallExternal(0, fileStore_, &BlockStore::BlockStoreBase::Get, &request);
  EXPECT_EQ(bottomState_->GetCount(), before + 1);
  EXPECT_EQ(CallExternal(0, fileStore_, &FileStoreProbe::GetPrefetcherPerformance).prefetchers, 0u);
}

/// The file-system actor's directory answers, from maps.
class TestFileSystem : public CallableActor<FileSystemInternalRefusals> {
 public:
  TestFileSystem(std::map<FileId, FileId> parents, std::map<FileId, std::vector<FileId>> listings)
      : parents_(std::move(parents)), listings_(std::move(listings)) {}
  FileId GetEntryParentId(const FileId& id, uint32_t /*snapshotId*/) override { return parents_.at(id); }
  std::vector<FileId> ReadDirForPrefetch(const FileId& dir, uint32_t /*count*/, uint32_t /*snapshotId*/) override {
    return listings_.at(dir);
  }

 private:
  std::map<FileId, FileId> parents_;
  std::map<FileId, std::vector<FileId>> listings_;
};

TEST_F(PrefetchStageTest, ReadingThreeFilesOfADirectoryPrefetchesTheOthers) {
  std::map<FileId, FileId> parents;
  std::vector<FileId> files;
  for (uint32_t i = 0; i < 6; ++i) {
    files.push_back(FileId(500 + i, 1));
    parents[files.back()] = kDirectory;
    StoreBelow(files.back(), 4, 100);
  }
  const ActorRef fileSystem = system_.CreateActorOf(system_.GetDispatcher(), "FileSystem", [parents, files] {
    return new TestFileSystem(parents, {{kDirectory, files}});
  });
  CallExternal(0, fileStore_, &FileStoreProbe::SetFileSystem, fileSystem);
  for (uint32_t i : {0u, 2u, 4u}) {
    GetRequest request = MakeGet(files[i], 0, 1, TestKey(), 4);
    CallExternal(0, fileStore_, &BlockStore::BlockStoreBase::Get, &request);
  }
  // The directory's listing is asked for and its files fetched after the
  // third read has returned: the prefetches come in their own time.
  const std::set<FileId> expected{files[1], files[3], files[5]};
  std::set<FileId> prefetched;
  test_support::PollFor([&] {
    prefetched.clear();
    for (const GetRequest& request : bottomState_->Gets()) {
      if (BlockStore::HasFlag(request, GetRequest::kPrefetch)) {
        // 256 KiB of each file: its first four blocks.
        EXPECT_LT(request.interval.first, 4u);
        prefetched.insert(request.id.objectId);
      }
    }
    return prefetched == expected &&
           CallExternal(0, fileStore_, &FileStoreProbe::GetPrefetcherPerformance).outstandingPrefetches == 0;
  });
  EXPECT_EQ(prefetched, expected);
  EXPECT_GT(CallExternal(0, fileStore_, &FileStoreProbe::GetPrefetcherPerformance).prefetchers, 1u);
}

TEST_F(PrefetchStageTest, WithoutTheDataCacheReadsPassAndAfterTheStopFetchesReadNothing) {
  StoreBelow(kFile, 64, 100);
  CallExternal(0, fileStore_, &FileStoreProbe::SetCacheAvailable, false);
  EXPECT_FALSE(CallExternal(0, fileStore_, &FileStoreProbe::GetPrefetcherInfo).state);
  for (uint32_t first = 0; first < 32; first += 4) {
    GetRequest request = MakeGet(kFile, first, first + 4, TestKey(), 64);
    EXPECT_EQ(CallExternal(0, fileStore_, &BlockStore::BlockStoreBase::Get, &request).size(), 4u);
  }
  EXPECT_EQ(bottomState_->GetCount(), 8u);
  EXPECT_EQ(CallExternal(0, fileStore_, &FileStoreProbe::GetPrefetcherPerformance).totalReads, 0u);

  CallExternal(0, fileStore_, &FileStoreProbe::SetCacheAvailable, true);
  EXPECT_TRUE(CallExternal(0, fileStore_, &FileStoreProbe::GetPrefetcherInfo).state);
  CallExternal(0, fileStore_, &FileStoreProbe::StopFetches);
  std::promise<PrefetchOutcome> answered;
  GetRequest prefetch = MakeGet(kFile, 40, 41);
  prefetch.flags = GetRequest::kPrefetch | GetRequest::kFetchOnly;
  CallExternal(
      0, fileStore_, &BlockStore::Fetcher::Fetch, prefetch,
      BlockStore::Fetcher::Callback([&](PrefetchOutcome outcome) { answered.set_value(std::move(outcome)); }));
  const PrefetchOutcome outcome = answered.get_future().get();
  EXPECT_TRUE(outcome.blockSources.empty());
  EXPECT_EQ(outcome.cacheBlocks, 0u);
  EXPECT_EQ(bottomState_->GetCount(), 8u);
}

}  // namespace
}  // namespace PipelineTest
