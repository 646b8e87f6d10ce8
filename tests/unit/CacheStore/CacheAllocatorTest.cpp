/*
 * Runs the page allocator over a real transaction layer and page index, and checks which page ids
 * it hands out, what it records and how it comes back after a restart. Each operation runs inside
 * a transaction, and allocator, eviction and transaction share one key store, so a commit or
 * rollback covers them all. Tests step through open, allocate, lock, touch and delete, then
 * compare returned ids, counters and the free records read straight from the index. Rebuilding the
 * allocator without closing it plays the part of an unclean stop.
 */
#include "BlockStore/CacheStore/CacheAllocator.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BlockStore/CacheStore/CacheRecords.h"
#include "BlockStore/CacheStore/CacheTransaction.h"
#include "BlockStore/CacheStore/LRUEviction.h"
#include "BlockStore/CacheStore/MemCacheStore.h"
#include "BlockStore/CacheStore/TransactionKeyStore.h"
#include "CacheStoreTestSupport.h"
#include "Common/Exceptions.h"
#include "LogCapture.h"
#include "ThrownBy.h"

namespace {

using BlockStore::CacheAllocator;
using BlockStore::CacheTransaction;
using BlockStore::LRUEviction;
using BlockStore::MemCacheStore;
using BlockStore::PageDescriptor;
using BlockStore::PageDescriptors;
using cachestore_test::Beneath;
using cachestore_test::StoreMaker;
namespace R = BlockStore::CacheRecords;

// Small enough that a test can fill the store and write out the complete eviction order.
constexpr uint64_t kPages = 8;

// Keeps the order of the descriptors, because the order in which pages are handed out is part of
// what the tests check.
std::vector<uint64_t> Ids(const PageDescriptors& pages) {
  std::vector<uint64_t> ids;
  for (const PageDescriptor& page : pages) {
    ids.push_back(page.pageId);
  }
  return ids;
}

// Sets nothing but the id; the remaining fields keep their defaults.
PageDescriptors Pages(const std::vector<uint64_t>& ids) {
  PageDescriptors pages;
  for (uint64_t id : ids) {
    PageDescriptor page;
    page.pageId = id;
    pages.push_back(page);
  }
  return pages;
}

// Answers as the cache actor would from its settings; records what it was
// asked, which is what the allocator's callers rely on.
class RecordingResizeHelper : public BlockStore::CacheResizeHelper {
 public:
  // Notes both counts and answers with the switch the test has set. The output for a new page
  // count stays unwritten.
  bool IsResizeNeeded(uint64_t initialized, uint64_t storePages, uint64_t* /*newPageCount*/) override {
    asked.push_back({initialized, storePages});
    return grow;
  }
  void ScheduleResize(bool /*reclaim*/) override { ++scheduled; }
  void OnReclaimFinished(bool /*unpinned*/) override {}
  uint64_t GetConfiguredSize() override { return 0; }
  bool GetDiskSpace(uint64_t* /*freeBytes*/, uint64_t* /*totalBytes*/) override { return false; }

  // False by default, so the store keeps its size unless a test asks for growth.
  bool grow = false;
  std::vector<std::vector<uint64_t>> asked;
  int scheduled = 0;
};

// An allocator as the factory builds it: its LRU eviction, one page index
// over a real LMDB database, the in-memory page store as page-count provider.
class CacheAllocatorTest : public ::testing::Test {
 protected:
  CacheAllocatorTest() {
    pageStore_.Open(false);
    Build();
  }

  // A new allocator over an empty page index of the kind.
  void Fresh(Beneath beneath = Beneath::Lmdb) {
    // The users of the old index are released before its maker is replaced below, dependants
    // first. Otherwise they would still hold a store whose maker is already gone.
    allocator_.reset();
    transaction_.reset();
    keyStore_.reset();
    maker_ = std::make_unique<StoreMaker>(beneath);
    Build();
  }

  // A new allocator over the same page index, as after a restart.
  void Build() {
    // Nothing is closed here. A test that wants a clean stop has to call Close() first; leaving it
    // out is how the unclean stop is simulated.
    allocator_.reset();
    transaction_.reset();
    keyStore_.reset();
    // One key store for the eviction, the transaction and the allocator. With separate ones, a
    // rollback would undo the records of one and leave the others.
    keyStore_ = std::make_shared<TransactionKeyStore>(maker_->Function());
    transaction_ = std::make_shared<CacheTransaction>(keyStore_);
    CacheAllocator::Parameters parameters;
    // The version a freshly reset index is stamped with, and the value the tests expect back from
    // Open.
    parameters.version = 4;
    parameters.eviction = std::make_unique<LRUEviction>(keyStore_, transaction_);
    parameters.pageIndex = keyStore_;
    parameters.transaction = transaction_;
    allocator_ = std::make_unique<CacheAllocator>(std::move(parameters));
    // Both are plain pointers to members declared before allocator_, so they are destroyed after
    // it and stay valid for its whole life.
    allocator_->SetResizeHelper(&resize_);
    allocator_->SetPageCountProvider(&pageStore_);
  }

  // Runs the work and commits it. If the work throws, the commit is not reached and the
  // transaction stays open, so tests that expect an exception call Begin and Rollback themselves.
  // Work without a result needs a branch of its own, since a void value cannot be stored until
  // after the commit.
  template <typename Work>
  auto InTransaction(Work&& work) {
    transaction_->Begin();
    if constexpr (std::is_void_v<decltype(work())>) {
      work();
      transaction_->Commit();
    } else {
      auto result = work();
      transaction_->Commit();
      return result;
    }
  }

  uint32_t Open(bool reset = false) {
    return InTransaction([&] { return allocator_->Open(reset); });
  }
  PageDescriptors New(uint64_t count) {
    return InTransaction([&] { return allocator_->New(count); });
  }

  // Reads the records from the page index instead of asking the allocator, so a counter that
  // disagrees with what is stored is noticed. The pages come in key order.
  std::vector<uint64_t> FreeRecords() {
    std::vector<uint64_t> pages;
    auto walk = keyStore_->GetIterator(R::FreePageRange(), nullptr);
    for (; walk->IsValid(); walk->MoveNext()) {
      pages.push_back(R::DecodeFreePageId(walk->Key()));
    }
    return pages;
  }

  // Every page of the store is free, locked or evictable, and in just one of these groups. Pages
  // never handed out count as free, which is why a newly reset store of 8 pages reports 8.
  void CheckTotals() {
    EXPECT_EQ(
        allocator_->GetFreePageCount() + allocator_->GetLockedPageCount() + allocator_->GetEvictablePageCount(),
        pageStore_.GetPageCount());
  }

  // Declaration order matters: members are destroyed in reverse, so the allocator goes first and
  // the maker of the underlying store last.
  std::unique_ptr<StoreMaker> maker_ = std::make_unique<StoreMaker>(Beneath::Lmdb);
  MemCacheStore pageStore_{64, kPages};
  RecordingResizeHelper resize_;
  std::shared_ptr<TransactionKeyStore> keyStore_;
  std::shared_ptr<CacheTransaction> transaction_;
  std::unique_ptr<CacheAllocator> allocator_;
};

TEST_F(CacheAllocatorTest, ANewIndexOpensAsAResetAndRecordsTheVersion) {
  LogCapture log("DataCache.PageAllocator");
  // No reset was requested, yet the log line shows reset=1: an index without a version record is
  // treated as new.
  EXPECT_EQ(Open(), 4u);
  EXPECT_EQ(log.Count("Opening CacheAllocator with reset=1 freePageCount=8 maxPageCount=8 initializedPageCount=0"),
            1)
      << log.Joined();
  MutableBuffer buffer;
  // Reads from the store beneath the key store, so the version must have been committed and not
  // just held in the transaction.
  EXPECT_EQ(
      R::DecodeAllocatorVersion(keyStore_->GetStore()->Get(R::AllocatorVersionKey().GetRange(), &buffer, nullptr)),
      4u);
  transaction_->Begin();
  ExpectWrapped<InvalidStateException>([&] { allocator_->Open(false); }, "The cache allocator is already opened.");
  transaction_->Rollback();
}

// One step: New of `count` (expecting `pages`), or Delete/Lock/Unlock/Touch of `pages`.
struct Step {
  enum Kind { New, Delete, Lock, Unlock, Touch } kind;
  uint64_t count = 0;
  std::vector<uint64_t> pages = {};
};

// initialized counts the pages handed out at least once. Freeing a page does not lower it, so a
// case that allocates three and frees one still expects 3.
struct AllocationCase {
  std::string name;
  std::vector<Step> steps;
  std::vector<uint64_t> freeRecords;
  uint64_t initialized = 0;
  uint64_t locked = 0;
};

TEST_F(CacheAllocatorTest, AllocationSequencesHandOutTheExpectedPages) {
  using S = Step;
  // Pages are taken in a fixed order: free ones, then never-used ones, then evicted ones. In the
  // mixed case pages 0 to 5 are out and 2 is freed; a request for 4 gets the free 2, the unused 6
  // and 7, and then 0 as the least recently used. With 0 and 1 locked, a request for 8 gets only
  // the six other pages and no error.
  const std::vector<AllocationCase> cases = {
      {"never-used pages in ascending order", {{S::New, 3, {0, 1, 2}}}, {}, 3},
      {"a freed page is handed out first", {{S::New, 3, {0, 1, 2}}, {S::Delete, 0, {1}}, {S::New, 1, {1}}}, {}, 3},
      {"free pages first, ascending, then never-used ones",
       {{S::New, 4, {0, 1, 2, 3}}, {S::Delete, 0, {3, 1}}, {S::New, 3, {1, 3, 4}}},
       {},
       5},
      {"a full store evicts the least recently used",
       {{S::New, 8, {0, 1, 2, 3, 4, 5, 6, 7}}, {S::Touch, 0, {0}}, {S::New, 2, {1, 2}}, {S::New, 1, {3}}},
       {},
       8},
      {"free, never-used and evicted pages in one request",
       {{S::New, 6, {0, 1, 2, 3, 4, 5}}, {S::Delete, 0, {2}}, {S::New, 4, {2, 6, 7, 0}}},
       {},
       8},
      {"locked pages are not evicted",
       {{S::New, 8, {0, 1, 2, 3, 4, 5, 6, 7}}, {S::Lock, 0, {0, 1}}, {S::New, 1, {2}}},
       {},
       8,
       2},
      {"a short answer when everything is locked",
       {{S::New, 2, {0, 1}}, {S::Lock, 0, {0, 1}}, {S::New, 8, {2, 3, 4, 5, 6, 7}}},
       {},
       8,
       2},
      {"an unlocked page is evictable again, as the newest",
       {{S::New, 8, {0, 1, 2, 3, 4, 5, 6, 7}}, {S::Lock, 0, {0}}, {S::Unlock, 0, {0}}, {S::New, 1, {1}}},
       {},
       8},
      {"deleted pages stay free records until taken",
       {{S::New, 4, {0, 1, 2, 3}}, {S::Delete, 0, {0, 2}}},
       {0, 2},
       4},
      {"count 0 changes nothing", {{S::New, 0, {}}}, {}, 0},
  };
  // Over the LMDB index of a persisted cache and the in-memory one of a
  // cache kept in memory.
  for (const auto& [beneath, c] : [&] {
         // Ten cases over two kinds of index give 20 runs. The returned vector lives as long as
         // the loop, so the bindings to its elements stay valid.
         std::vector<std::pair<Beneath, AllocationCase>> runs;
         for (Beneath beneath : {Beneath::Lmdb, Beneath::Memory}) {
           for (const AllocationCase& c : cases) {
             runs.emplace_back(beneath, c);
           }
         }
         return runs;
       }()) {
    SCOPED_TRACE(cachestore_test::BeneathName(beneath) + ": " + c.name);
    // An empty index for each run, or pages left by the previous case would change which ids come
    // next.
    Fresh(beneath);
    Open(true);
    for (const Step& step : c.steps) {
      // Each step commits before the next begins, so a step works on stored state and not on the
      // leftovers of an open transaction.
      InTransaction([&] {
        switch (step.kind) {
          case S::New:
            EXPECT_EQ(Ids(allocator_->New(step.count)), step.pages);
            break;
          case S::Delete:
            allocator_->Delete(Pages(step.pages));
            break;
          case S::Lock:
            allocator_->Lock(Pages(step.pages));
            break;
          case S::Unlock:
            allocator_->Unlock(Pages(step.pages));
            break;
          case S::Touch:
            allocator_->Touch(Pages(step.pages));
            break;
        }
      });
    }
    EXPECT_EQ(FreeRecords(), c.freeRecords);
    EXPECT_EQ(allocator_->GetInitializedPageCount(), c.initialized);
    EXPECT_EQ(allocator_->GetLockedPageCount(), c.locked);
    CheckTotals();
  }
}

TEST_F(CacheAllocatorTest, TooManyPagesAreRefusedAndTheWholeStoreIsAllowed) {
  Open();
  transaction_->Begin();
  // 9 pages can never fit into a store of 8, so this is an invalid argument. A request that fits
  // but meets locked pages is different: it gets a shorter answer.
  ExpectWrapped<InvalidArgumentException>([&] { allocator_->New(kPages + 1); }, "Too many pages requested",
                                          {"9", "8"});
  transaction_->Rollback();
  EXPECT_EQ(New(kPages).size(), kPages);
  EXPECT_EQ(allocator_->GetFreePageCount(), 0u);
}

TEST_F(CacheAllocatorTest, NeverUsedPagesAskWhetherTheStoreMustGrow) {
  Open();
  resize_.grow = true;
  New(2);
  // One question for the whole request, not one per page, with the counts from before the
  // allocation: 0 pages initialized in a store of 8.
  EXPECT_EQ(resize_.asked, (std::vector<std::vector<uint64_t>>{{0, kPages}}));
  EXPECT_EQ(resize_.scheduled, 1);
  InTransaction([&] { allocator_->Delete(Pages({0})); });
  New(1);  // from the free pages: no question
  EXPECT_EQ(resize_.asked.size(), 1u);
}

TEST_F(CacheAllocatorTest, DeleteCountsLockedPages) {
  Open();
  New(2);
  // The same page twice is locked once, so the result is 1.
  EXPECT_EQ(InTransaction([&] { return allocator_->Lock(Pages({0, 0})); }), 1u);
  // The result is the number of deleted pages that were locked: page 0 was and page 1 was not.
  // Both become free either way.
  EXPECT_EQ(InTransaction([&] { return allocator_->Delete(Pages({0, 1})); }), 1u);
  EXPECT_EQ(FreeRecords(), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(allocator_->GetFreePageCount(), kPages);
}

TEST_F(CacheAllocatorTest, StateSurvivesACleanCloseAndReopen) {
  Open();
  New(5);
  // Leaves a mix to recover: 1 and 4 free, 2 locked, 0 and 3 evictable, and 5 to 7 never used.
  InTransaction([&] {
    allocator_->Delete(Pages({4, 1}));
    allocator_->Lock(Pages({2}));
  });
  InTransaction([&] { allocator_->Close(); });
  InTransaction([&] { allocator_->Close(); });  // closed: nothing
  Build();
  LogCapture log("DataCache.PageAllocator");
  EXPECT_EQ(Open(), 4u);
  // The number of initialized pages is derived from the highest id known, free or used: the larger
  // of 4 and 3, plus one, is 5.
  EXPECT_EQ(log.Count("Calculated initializedPages=5 based on lastFreePageId=4 and lastUsedPageId=3"), 1)
      << log.Joined();
  EXPECT_EQ(allocator_->GetLockedPageCount(), 1u);
  EXPECT_EQ(allocator_->GetEvictablePageCount(), 2u);
  // Free pages 1 and 4 come first and then 5, the first never used. A count recovered too low
  // would have handed out a page twice.
  EXPECT_EQ(Ids(New(3)), (std::vector<uint64_t>{1, 4, 5}));
}

TEST_F(CacheAllocatorTest, ShrinkCutsOnlyNeverUsedAndFreeTopPages) {
  transaction_->Begin();
  ExpectWrapped<InvalidStateException>([&] { allocator_->Shrink(4); }, "Cache allocator not opened.");
  transaction_->Rollback();
  Open();
  // Pages 0 to 5 are handed out and 6 and 7 are not. After the delete below, the top four pages
  // hold no data.
  New(6);
  InTransaction([&] { allocator_->Delete(Pages({5, 4})); });
  InTransaction([&] { allocator_->Shrink(kPages); });  // not smaller: nothing
  EXPECT_EQ(allocator_->GetInitializedPageCount(), 6u);
  // Cutting 4 pages: 2 never used, then free pages 5 and 4.
  InTransaction([&] { allocator_->Shrink(4); });
  EXPECT_EQ(allocator_->GetInitializedPageCount(), 4u);
  EXPECT_EQ(FreeRecords(), std::vector<uint64_t>{});
  // Shrink changes only the allocator's index. The store's size is set separately, and the
  // allocator counts from it, so the next attempt starts at 4 pages.
  pageStore_.Resize(4);
  // One more would cut page 3, which is in use.
  transaction_->Begin();
  // Page 3 is in use and the free list is empty: 0 pages available, 1 needed. The transaction is
  // opened by hand so that the failed attempt can be rolled back.
  ExpectWrapped<InvalidStateException>([&] { allocator_->Shrink(3); },
                                       "There were not enough pages on the free list", {"0", "1"});
  transaction_->Rollback();
  InTransaction([&] { allocator_->Delete(Pages({1})); });
  transaction_->Begin();
  // One page is free now, so the number would suffice, but it is page 1. Only the topmost page may
  // be cut, hence 3 expected and 1 found.
  ExpectWrapped<InvalidStateException>([&] { allocator_->Shrink(3); }, "Expected page id is not on the free list",
                                       {"3", "1"});
  transaction_->Rollback();
  EXPECT_EQ(allocator_->GetInitializedPageCount(), 4u);
  EXPECT_EQ(FreeRecords(), std::vector<uint64_t>{1});
}

TEST_F(CacheAllocatorTest, RecoveryAfterAnUncleanStopRebuildsFreePages) {
  Open();
  New(4);
  InTransaction([&] { allocator_->Lock(Pages({1})); });
  // The process stops without Close; the index also names a page beyond the
  // store and one whose order records disagree.
  pageStore_.Resize(3);
  Build();
  LogCapture log("DataCache.PageAllocator");
  // Returns the version and a visitor. The caller shows the visitor each page it knows, and the
  // answer tells whether the allocator agrees about it.
  const auto [version, visitor] = InTransaction([&] { return allocator_->OpenForRecovery(); });
  EXPECT_EQ(version, 4u);
  EXPECT_EQ(log.Count("Allocator ReOpen failed. Doing a thorough recovery for 3 pages."), 1) << log.Joined();
  // Pages 0 to 3 had been handed out, but 3 lies outside the cut store. What remains is page 1
  // locked and pages 0 and 2 evictable.
  EXPECT_EQ(allocator_->GetInitializedPageCount(), 3u);
  EXPECT_EQ(allocator_->GetLockedPageCount(), 1u);
  EXPECT_EQ(allocator_->GetEvictablePageCount(), 2u);
  EXPECT_EQ(FreeRecords(), std::vector<uint64_t>{});  // page 3 lies beyond the store
  CheckTotals();
  PageDescriptor page;
  page.pageId = 0;
  // Page 0 is not locked, so the claim "not locked" agrees and "locked" does not. Page 1 is
  // locked, and it agrees both when the argument says so and when the page itself is marked as
  // pinned.
  EXPECT_TRUE(visitor(page, false));
  EXPECT_FALSE(visitor(page, true));
  page.pageId = 1;
  EXPECT_TRUE(visitor(page, true));
  page.pinned = true;
  EXPECT_TRUE(visitor(page, false));
  EXPECT_EQ(log.Count("Locked state 0 for page 0 disagrees with the allocator"), 1) << log.Joined();
  // The visitor looks at the allocator's present state and not at a snapshot from the recovery: a
  // page freed afterwards is refused.
  InTransaction([&] { allocator_->Delete(Pages({2})); });
  page.pageId = 2;
  EXPECT_FALSE(visitor(page, false));
  EXPECT_EQ(log.Count("Allocator knows page 2 as free"), 1) << log.Joined();
}

TEST_F(CacheAllocatorTest, RecoveryReportsInconsistentOrderRecordsAsFree) {
  Open();
  New(3);
  // A record of page 1 that disagrees with its counterpart, as a torn write
  // of an older version might leave it.
  InTransaction([&] {
    // Order records come in pairs that must name each other. This writes only one half, sequence
    // 50 for page 1, while the page's own record still names its earlier sequence. The string is a
    // named variable because MemRange only points at its bytes.
    const std::string bytes = R::RawUInt64(1);
    keyStore_->Put(R::SequencePageKey(50).GetRange(), MemRange(bytes.data(), bytes.size()));
  });
  Build();
  InTransaction([&] { allocator_->OpenForRecovery(); });
  // Recovery does not guess which of the two records is right; it gives the page back as free.
  EXPECT_EQ(FreeRecords(), std::vector<uint64_t>{1});
  EXPECT_EQ(allocator_->GetEvictablePageCount(), 3u);
}

TEST_F(CacheAllocatorTest, AnIndexWithoutVersionOpensAsAResetEvenForRecovery) {
  Open();
  New(2);
  // Without the version record the rest of the index cannot be interpreted, so even a recovery
  // starts afresh. The two pages handed out before are forgotten, as the zero counts below show.
  InTransaction([&] { keyStore_->Delete(R::AllocatorVersionKey().GetRange()); });
  Build();
  const auto [version, visitor] = InTransaction([&] { return allocator_->OpenForRecovery(); });
  EXPECT_EQ(version, 4u);
  EXPECT_EQ(allocator_->GetInitializedPageCount(), 0u);
  EXPECT_EQ(allocator_->GetEvictablePageCount(), 0u);
  EXPECT_EQ(allocator_->GetLastUsedPageId(), PageDescriptor::kNoPage);
}

TEST_F(CacheAllocatorTest, UpgradeFromAnOldIndexDropsFreePagesAboveTheLastInUse) {
  Open();
  New(3);
  // Builds the old layout by hand: pages 0 and 2 in use, 1 properly freed, 5 and 6 free although
  // never handed out, and an empty version record, which decodes as version 1.
  InTransaction([&] {
    allocator_->Delete(Pages({1}));
    // An old index kept free records of pages never handed out.
    keyStore_->Put(R::FreePageKey(5).GetRange(), MemRange());
    keyStore_->Put(R::FreePageKey(6).GetRange(), MemRange());
    keyStore_->Put(R::AllocatorVersionKey().GetRange(), MemRange());
  });
  MutableBuffer buffer;
  EXPECT_EQ(R::DecodeAllocatorVersion(keyStore_->Get(R::AllocatorVersionKey().GetRange(), &buffer, nullptr)), 1u);
  InTransaction([&] { allocator_->Upgrade(3); });  // newer than 2: records stay
  EXPECT_EQ(FreeRecords(), (std::vector<uint64_t>{1, 5, 6}));
  // The highest page in use is 2, so the free records of 5 and 6 go while that of 1 stays. The
  // initialized count becomes 2 + 1 = 3.
  InTransaction([&] { allocator_->Upgrade(2); });
  EXPECT_EQ(FreeRecords(), (std::vector<uint64_t>{1}));
  EXPECT_EQ(allocator_->GetInitializedPageCount(), 3u);
  EXPECT_EQ(R::DecodeAllocatorVersion(keyStore_->Get(R::AllocatorVersionKey().GetRange(), &buffer, nullptr)), 4u);
  // Page 1 comes from the free list, then 3 as the first never-used page. The stale records would
  // have put 5 there.
  EXPECT_EQ(Ids(New(2)), (std::vector<uint64_t>{1, 3}));
}

TEST_F(CacheAllocatorTest, ARolledBackAllocationHandsOutTheSamePagesAgain) {
  Open();
  New(2);
  transaction_->Begin();
  EXPECT_EQ(Ids(allocator_->New(3)), (std::vector<uint64_t>{2, 3, 4}));
  transaction_->Rollback();
  // The counters kept in memory have to go back together with the records. If the count stayed at
  // 5, the next request would skip pages 2 to 4.
  EXPECT_EQ(allocator_->GetInitializedPageCount(), 2u);
  EXPECT_EQ(allocator_->GetEvictablePageCount(), 2u);
  EXPECT_EQ(Ids(New(3)), (std::vector<uint64_t>{2, 3, 4}));
}

// Uses reach the eviction order's records only before the next operation
// that reads or changes that order; what is evicted follows every use all
// the same: the order of their last uses, over either index.
TEST_F(CacheAllocatorTest, UsesKeptBackDecideWhatIsEvicted) {
  for (Beneath beneath : {Beneath::Lmdb, Beneath::Memory}) {
    SCOPED_TRACE(cachestore_test::BeneathName(beneath));
    Fresh(beneath);
    Open(true);
    New(kPages);
    // Starting from 0 to 7 in order, the three touches move 0 to the end, then 2 and 1 behind it,
    // then 0 once more.
    InTransaction([&] { allocator_->Touch(Pages({0})); });
    InTransaction([&] { allocator_->Touch(Pages({2, 1})); });
    InTransaction([&] { allocator_->Touch(Pages({0})); });
    // 3 4 5 6 7 2 1 0; evicted pages become the newest.
    EXPECT_EQ(Ids(New(3)), (std::vector<uint64_t>{3, 4, 5}));
    EXPECT_EQ(Ids(New(3)), (std::vector<uint64_t>{6, 7, 2}));
    InTransaction([&] { allocator_->Touch(Pages({1, 0})); });
    // Lock, Unlock and Delete see the uses before them.
    InTransaction([&] { EXPECT_EQ(allocator_->Lock(Pages({0, 1})), 2u); });
    EXPECT_EQ(allocator_->GetLockedPageCount(), 2u);
    InTransaction([&] { allocator_->Unlock(Pages({1})); });
    InTransaction([&] { allocator_->Touch(Pages({3})); });
    // Page 3 has a use kept back and page 0 is locked; the result of 1 counts only the locked one.
    // Both are free afterwards.
    InTransaction([&] { EXPECT_EQ(allocator_->Delete(Pages({3, 0})), 1u); });
    EXPECT_EQ(FreeRecords(), (std::vector<uint64_t>{0, 3}));
    // The free pages 0 and 3 go first, and then 4 is evicted as the oldest of 4 5 6 7 2 1.
    EXPECT_EQ(Ids(New(3)), (std::vector<uint64_t>{0, 3, 4}));
    CheckTotals();
  }
}

TEST_F(CacheAllocatorTest, ARolledBackTransactionUndoesItsUsesAndKeepsTheEarlierOnes) {
  Open();
  New(kPages);
  // This use is committed but not yet written to the order records, so the rollback below must not
  // take it along.
  InTransaction([&] { allocator_->Touch(Pages({0})); });
  transaction_->Begin();
  allocator_->Touch(Pages({1}));
  // The eviction writes the uses kept back (0, then 1) into the records the
  // rollback drops: both must come back as they were before the
  // transaction, 0 used and 1 not.
  EXPECT_EQ(Ids(allocator_->New(1)), (std::vector<uint64_t>{2}));
  allocator_->Touch(Pages({0}));
  transaction_->Rollback();
  // After the rollback the order is 1 2 3 4 5 6 7 0 again. Page 1 coming first shows that its use
  // was undone, and page 0 coming last in the next request shows that the earlier use was kept.
  EXPECT_EQ(Ids(New(2)), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(Ids(New(kPages - 2)), (std::vector<uint64_t>{3, 4, 5, 6, 7, 0}));
}

TEST_F(CacheAllocatorTest, UsesKeptBackAreWrittenByCloseAndOnlyLostByAnUncleanStop) {
  Open();
  New(kPages);
  InTransaction([&] { allocator_->Touch(Pages({0})); });
  InTransaction([&] { allocator_->Close(); });
  Build();
  Open();
  // Page 0 was used before the clean stop. Had Close not written that use, page 0 would be the
  // oldest and be handed out here instead of 1.
  EXPECT_EQ(Ids(New(1)), (std::vector<uint64_t>{1}));
  // A stop without Close loses the use kept back, and nothing else: the
  // index is whole, and the page only looks older than it is.
  InTransaction([&] { allocator_->Touch(Pages({2})); });
  Build();
  InTransaction([&] { EXPECT_EQ(allocator_->OpenForRecovery().first, 4u); });
  EXPECT_EQ(allocator_->GetEvictablePageCount(), kPages);
  EXPECT_EQ(allocator_->GetLockedPageCount(), 0u);
  // The order stored before the stop was 2 3 4 5 6 7 0 1. With the touch of page 2 lost, 2 is
  // evicted; had the use been kept, it would be 3.
  EXPECT_EQ(Ids(New(1)), (std::vector<uint64_t>{2}));
  CheckTotals();
}

}  // namespace
