// bench-links: DataCache
// Recovery of the data cache engine: a 1 GiB cache (16384 pages of 64 KiB)
// whose pages all hold blocks, 10 % of them dirty, opened after an unclean
// stop (its data file marked open, as a killed process leaves it), against
// the open of the very same cache after a clean close, in the same run. The
// recovery rebuilds the allocator's and the page index's state, checks
// every page, and reads the newest dirty page of every object. Below, the
// opens of the eviction order and of the page index over 100,000 pages.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallAsync.h"
#include "Actors/CallableActor.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "BenchSupport.h"
#include "BlockStore/CacheStore/CacheAllocator.h"
#include "BlockStore/CacheStore/CacheFileHeader.h"
#include "BlockStore/CacheStore/CacheIdStore.h"
#include "BlockStore/CacheStore/CacheMapper.h"
#include "BlockStore/CacheStore/CacheRecords.h"
#include "BlockStore/CacheStore/CacheStore.h"
#include "BlockStore/CacheStore/CacheTransaction.h"
#include "BlockStore/CacheStore/InvalidationPersistence.h"
#include "BlockStore/CacheStore/LRUEviction.h"
#include "BlockStore/CacheStore/TransactionKeyStore.h"
#include "BlockStore/Common/BlockBuffer.h"
#include "BlockStore/DataCache/Cache.h"
#include "BlockStore/DataCache/TransactionScope.h"
#include "Common/Tuple/TupleComparator.h"
#include "KeyStore/LMDBStore/LMDBStore.h"

namespace {

constexpr uint64_t kPageSize = 64 * 1024;
constexpr uint64_t kPages = (1ULL << 30) / kPageSize;
constexpr uint64_t kDirtyEvery = 10;
constexpr uint32_t kBlocksPerObject = 64;
constexpr uint64_t kPagesPerTransaction = 512;

class Runner {
 public:
  virtual ~Runner() = default;
  virtual void Run(std::function<void()> work) = 0;
};

class RunnerActor : public CallableActor<Runner> {
 public:
  void Run(std::function<void()> work) override { work(); }
};

// The owner's answers: the configured size is the data file's.
class Owner : public BlockStore::CacheResizeHelper {
 public:
  bool IsResizeNeeded(uint64_t /*initialized*/, uint64_t /*storePages*/, uint64_t* /*newPageCount*/) override {
    return false;
  }
  void ScheduleResize(bool /*reclaim*/) override {}
  void OnReclaimFinished(bool /*unpinned*/) override {}
  uint64_t GetConfiguredSize() override { return kPages * kPageSize; }
  bool GetDiskSpace(uint64_t* /*freeBytes*/, uint64_t* /*totalBytes*/) override { return false; }
};

// The cache's files, made once, and the engine over them, made inside the
// runner actor.
class Bench {
 public:
  Bench() : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(4)) {
    BlockStore::BlockBuffer::SetBlockDataSize(kPageSize - BlockStore::BlockBuffer::kAuxBufferSize);
    runner_ = system_.CreateActorOf(system_.GetDispatcher(), "Runner", [] { return new RunnerActor(); });
    Run([this] {
      BlockStore::CacheStore store(
          BlockStore::CacheStoreParams{BlockStore::kCurrentCacheVersion, DataPath(), kPageSize});
      store.Open(true);
      store.Resize(kPages);
      store.Close();
      Make();
      cache_->Open(Settings(), Helpers(), false);
      Fill();
      cache_->Close();
    });
  }
  ~Bench() {
    Run([this] {
      cache_.reset();
      index_.reset();
    });
  }

  void Run(std::function<void()> work) { CallExternal(0, runner_, &Runner::Run, std::move(work)); }

  bool Open() {
    bool opened = false;
    Run([&] { opened = cache_->Open(Settings(), Helpers(), false); });
    return opened;
  }
  void Close() {
    Run([this] { cache_->Close(); });
  }
  // What a killed writer leaves: the data file marked open.
  void MarkUnclean() const {
    std::fstream file(DataPath(), std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes(BlockStore::CacheFileHeader::kSize, '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    BlockStore::CacheFileHeader header;
    header.Decode(MemRange(bytes.data(), bytes.size()));
    header.closed = BlockStore::CacheFileHeader::kOpenMark;
    const std::string encoded = header.Encode();
    file.seekp(0);
    file.write(encoded.data(), static_cast<std::streamsize>(encoded.size()));
  }

 private:
  std::string DataPath() const { return dir_.Sub("data").string(); }

  BlockStore::CacheSettings Settings() const {
    BlockStore::CacheSettings settings;
    settings.pageSize = kPageSize;
    settings.enabled = true;
    settings.id = id_;
    settings.configuredSize = kPages * kPageSize;
    settings.pageCount = kPages;
    return settings;
  }
  BlockStore::CacheHelpers Helpers() {
    BlockStore::CacheHelpers helpers;
    helpers.resizeHelper = &owner_;
    return helpers;
  }

  void Make() {
    index_ = std::make_shared<TransactionKeyStore>([this](PersistentKeyStore::ResourcePolicy policy) {
      auto store = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(),
                                               LMDBStore::kDefaultEnvironmentFlags, nullptr);
      store->Open(dir_.Sub("index"), policy);
      return store;
    });
    auto transaction = std::make_shared<BlockStore::CacheTransaction>(index_);
    BlockStore::CacheAllocator::Parameters allocator;
    allocator.eviction = std::make_unique<BlockStore::LRUEviction>(index_, transaction);
    allocator.pageIndex = index_;
    allocator.transaction = transaction;
    BlockStore::CacheParams params;
    params.pageIndexStore = index_;
    params.transaction = transaction;
    params.allocator = std::make_unique<BlockStore::CacheAllocator>(std::move(allocator));
    params.mapper = std::make_unique<BlockStore::CacheMapper>(index_, transaction, nullptr);
    params.invalidationPersistence =
        std::make_unique<BlockStore::InvalidationPersistence>(index_, params.mapper.get(), transaction);
    params.store = std::make_shared<BlockStore::CacheStore>(
        BlockStore::CacheStoreParams{BlockStore::kCurrentCacheVersion, DataPath(), kPageSize});
    params.cacheIdHolder = std::make_unique<BlockStore::CacheIdStore>(index_);
    cache_ = std::make_shared<BlockStore::Cache>(std::move(params));
  }

  // Every page holds a 4 KiB block; every tenth is dirty.
  void Fill() {
    id_ = cache_->GetConfiguredId();
    const BlockStore::BlockBuffer buffer(std::string(4096, 'c'));
    for (uint64_t first = 0; first < kPages; first += kPagesPerTransaction) {
      BlockStore::TransactionScope scope(cache_->GetTransaction());
      BlockStore::PageDescriptors pages = cache_->GetAllocator().New(kPagesPerTransaction);
      cache_->GetAllocator().Lock(pages);
      for (BlockStore::PageDescriptor& page : pages) {
        page.objectId = FileId(1 + page.pageId / kBlocksPerObject, 3);
        page.blockId = static_cast<uint32_t>(page.pageId % kBlocksPerObject);
        cache_->GetStore()
            .Save(page.pageId, 0, MemRange(buffer.GetRawBuffer().Data(), buffer.GetRawBuffer().Size()))
            ->Get(*CurrentActor());
      }
      for (BlockStore::PageDescriptor& page : pages) {
        cache_->GetMapper().MapPages(page.GetObject(), {page});
        page.storedBytes = static_cast<uint32_t>(buffer.GetRawBuffer().Size());
        cache_->GetMapper().UpdateStoredSize(page.GetObject(), {page});
        if (page.pageId % kDirtyEvery == 0) {
          page.modTime = cache_->GetMapper().GetModTime();
          cache_->GetMapper().MarkPagesDirty({page});
        } else {
          cache_->GetAllocator().Unlock({page});
        }
      }
      scope.Commit();
    }
  }

  bench_support::ScratchDir dir_;
  ActorSystem system_;
  ActorRef runner_;
  Owner owner_;
  std::shared_ptr<TransactionKeyStore> index_;
  std::shared_ptr<BlockStore::Cache> cache_;
  std::string id_;
};

Bench& Cache() {
  static Bench bench;
  return bench;
}

void BM_OpenAfterCleanClose(benchmark::State& state) {
  Bench& bench = Cache();
  for (auto _ : state) {
    if (!bench.Open()) {
      state.SkipWithError("the cache did not open");
      break;
    }
    state.PauseTiming();
    bench.Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenAfterCleanClose)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecoverAfterUncleanStop(benchmark::State& state) {
  Bench& bench = Cache();
  for (auto _ : state) {
    state.PauseTiming();
    bench.MarkUnclean();
    state.ResumeTiming();
    if (!bench.Open()) {
      state.SkipWithError("the cache did not recover");
      break;
    }
    state.PauseTiming();
    bench.Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RecoverAfterUncleanStop)->Unit(benchmark::kMillisecond)->UseRealTime();

// A page index of 100,000 pages as the cache leaves it at a clean close:
// each page mapped with its block's stored size and in the eviction order,
// every tenth dirty (locked). Timed on it:
// - the eviction order's open, which checks that the page-sequence and the
//   sequence-page records pair up, against a walk that reads the same
//   page-sequence records, the least any check of them reads;
// - the page index's open as the cache makes it, which first walks the whole
//   data file in a child process, against the same open without the walk.
constexpr uint64_t kIndexPages = 100000;

class PageIndex {
 public:
  PageIndex() {
    index_ = std::make_shared<TransactionKeyStore>([this](PersistentKeyStore::ResourcePolicy policy) {
      auto store = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(),
                                               LMDBStore::kDefaultEnvironmentFlags, nullptr);
      store->Open(dir_.Sub("index"), policy);
      return store;
    });
    transaction_ = std::make_shared<BlockStore::CacheTransaction>(index_);
    eviction_ = std::make_unique<BlockStore::LRUEviction>(index_, transaction_);
    BlockStore::CacheMapper mapper(index_, transaction_, nullptr);
    transaction_->Begin();
    eviction_->Open(true);
    mapper.Open(true, BlockStore::kCurrentCacheVersion);
    transaction_->Commit();
    for (uint64_t first = 0; first < kIndexPages; first += kPagesPerTransaction) {
      transaction_->Begin();
      for (uint64_t pageId = first; pageId < std::min(kIndexPages, first + kPagesPerTransaction); ++pageId) {
        eviction_->Add(pageId);
        BlockStore::PageDescriptor page;
        page.pageId = pageId;
        page.objectId = FileId(1 + pageId / kBlocksPerObject, 3);
        page.blockId = static_cast<uint32_t>(pageId % kBlocksPerObject);
        mapper.MapPages(page.GetObject(), {page});
        page.storedBytes = 4096;
        mapper.UpdateStoredSize(page.GetObject(), {page});
        if (pageId % kDirtyEvery == 0) {
          eviction_->Lock(pageId);
          page.modTime = mapper.GetModTime();
          mapper.MarkPagesDirty({page});
        }
      }
      transaction_->Commit();
    }
    transaction_->Begin();
    eviction_->Close();
    mapper.Close();
    transaction_->Commit();
    // A copy for the opens: LMDB must not open one file twice in a process.
    boost::filesystem::create_directories(dir_.Sub("copy"));
    boost::filesystem::copy_file(dir_.Sub("index") / "data.mdb", dir_.Sub("copy") / "data.mdb");
  }

  // An open and a close, rolled back: the index stays as it was.
  uint64_t OpenAndCloseOrder() {
    transaction_->Begin();
    eviction_->Open(false);
    const uint64_t evictable = eviction_->GetEvictableCount();
    eviction_->Close();
    transaction_->Rollback();
    return evictable;
  }

  uint64_t WalkPageSequences() {
    uint64_t sum = 0;
    auto walk = index_->GetIterator(BlockStore::CacheRecords::PageSequenceRange(), nullptr);
    for (; walk->IsValid(); walk->MoveNext()) {
      sum += BlockStore::CacheRecords::ReadRawUInt64(walk->Value());
    }
    return sum;
  }

  void OpenCopy(bool structureCheck) const {
    LMDBStore store(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
    store.SetStructureCheckOnOpen(structureCheck);
    store.Open(dir_.Sub("copy"), PersistentKeyStore::ResourcePolicy::Keep);
  }

 private:
  bench_support::ScratchDir dir_;
  std::shared_ptr<TransactionKeyStore> index_;
  std::shared_ptr<BlockStore::CacheTransaction> transaction_;
  std::unique_ptr<BlockStore::LRUEviction> eviction_;
};

PageIndex& Index() {
  static PageIndex index;
  return index;
}

void BM_EvictionOrderOpen(benchmark::State& state) {
  PageIndex& index = Index();
  for (auto _ : state) {
    benchmark::DoNotOptimize(index.OpenAndCloseOrder());
  }
}
BENCHMARK(BM_EvictionOrderOpen)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EvictionOrderOpen_RawWalk(benchmark::State& state) {
  PageIndex& index = Index();
  for (auto _ : state) {
    benchmark::DoNotOptimize(index.WalkPageSequences());
  }
}
BENCHMARK(BM_EvictionOrderOpen_RawWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PageIndexOpen(benchmark::State& state) {
  const PageIndex& index = Index();
  for (auto _ : state) {
    index.OpenCopy(true);
  }
}
BENCHMARK(BM_PageIndexOpen)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PageIndexOpen_RawUnchecked(benchmark::State& state) {
  const PageIndex& index = Index();
  for (auto _ : state) {
    index.OpenCopy(false);
  }
}
BENCHMARK(BM_PageIndexOpen_RawUnchecked)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
