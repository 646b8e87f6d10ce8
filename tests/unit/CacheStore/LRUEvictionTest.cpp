/*
 * Drives LRUEviction over a page index held in LMDB and checks which pages it evicts, in what
 * order, and how many it counts as locked or evictable. Two kinds of record are read back: one
 * from a sequence number to its page, one from a page to its sequence. A fixture builds the key
 * store, the transaction and the eviction index on top of one another, and can rebuild them over
 * the same records to stand for a restart. An index must be opened before use, and closed before a
 * rebuild if the next plain open is to succeed. The later tests damage records between two builds,
 * or compare a batch lock with single locks.
 */
#include "BlockStore/CacheStore/LRUEviction.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "BlockStore/CacheStore/CacheRecords.h"
#include "BlockStore/CacheStore/CacheTransaction.h"
#include "BlockStore/CacheStore/TransactionKeyStore.h"
#include "CacheStoreTestSupport.h"
#include "Common/Exceptions.h"
#include "LogCapture.h"
#include "ThrownBy.h"

namespace {

using BlockStore::CacheTransaction;
using BlockStore::LRUEviction;
using BlockStore::PageDescriptor;
using BlockStore::PageDescriptors;
using cachestore_test::Beneath;
using cachestore_test::StoreMaker;
namespace R = BlockStore::CacheRecords;

// Copies the range into a string of its own, so the bytes no longer depend on the buffer or record
// they were read from.
std::string Bytes(MemRange range) { return std::string(range.Data(), range.Size()); }

// Keeps the order of the descriptors, so a comparison also checks the order in which pages were
// evicted.
std::vector<uint64_t> Ids(const PageDescriptors& pages) {
  std::vector<uint64_t> ids;
  for (const PageDescriptor& page : pages) {
    ids.push_back(page.pageId);
  }
  return ids;
}

// The eviction order over a real LMDB page index, every change inside a cache
// transaction as the allocator makes it.
class LRUEvictionTest : public ::testing::Test {
 protected:
  LRUEvictionTest() { Build(); }

  // Lets go of the old objects from the top down before the key store is made again, since the
  // index and the transaction share it. The maker stays, so records committed earlier are found
  // again; a test that wants an empty order must call Open(true) afterwards.
  void Build() {
    eviction_.reset();
    transaction_.reset();
    keyStore_.reset();
    keyStore_ = std::make_shared<TransactionKeyStore>(maker_.Function());
    transaction_ = std::make_shared<CacheTransaction>(keyStore_);
    eviction_ = std::make_unique<LRUEviction>(keyStore_, transaction_);
  }

  // If the work throws, Commit is not reached and the transaction stays open. Tests that expect an
  // exception therefore call Begin and Rollback or Commit themselves. A failed ASSERT inside the
  // work merely returns from the lambda, and the commit still runs.
  template <typename Work>
  void InTransaction(Work&& work) {
    transaction_->Begin();
    work();
    transaction_->Commit();
  }

  // The evictable pages, least recently used first, as the records hold them.
  std::vector<uint64_t> Order() {
    std::vector<uint64_t> pages;
    // Keys come back in ascending sequence, so the walk goes from oldest to newest. Locked pages
    // have no sequence record and do not appear.
    auto walk = keyStore_->GetIterator(R::SequencePageRange(), nullptr);
    for (; walk->IsValid(); walk->MoveNext()) {
      pages.push_back(R::ReadRawUInt64(walk->Value()));
      const uint64_t sequence = R::DecodeSequencePageSequence(walk->Key());
      MutableBuffer buffer;
      // Checks the opposite direction as well: the page's own record must name the sequence under
      // which the page was found. Every call of Order thus also tests that the two kinds of record
      // agree.
      EXPECT_EQ(R::ReadRawUInt64(keyStore_->Get(R::PageSequenceKey(pages.back()).GetRange(), &buffer, nullptr)),
                sequence);
    }
    return pages;
  }

  // Writes through the transactional store, so a record forged here is committed together with the
  // index's own changes in the same transaction.
  void Put(const Tuple& key, uint64_t number) {
    const std::string bytes = R::RawUInt64(number);
    keyStore_->Put(key.GetRange(), MemRange(bytes.data(), bytes.size()));
  }

  // Outlives each Build, which is what lets a rebuilt index find the records of the previous one.
  // Declared first, it is also destroyed last.
  StoreMaker maker_{Beneath::Lmdb};
  std::shared_ptr<TransactionKeyStore> keyStore_;
  std::shared_ptr<CacheTransaction> transaction_;
  std::unique_ptr<LRUEviction> eviction_;
};

// One step of a sequence: an operation on a page, or an eviction of `page`
// pages (refusing the pages in `refused`).
struct Step {
  enum Kind { Add, Touch, Lock, Unlock, Delete, Evict } kind;
  uint64_t page = 0;
  std::vector<uint64_t> refused = {};
  // The pages an eviction must return, in order; the other operations ignore it.
  std::vector<uint64_t> taken = {};
};

struct SequenceCase {
  std::string name;
  std::vector<Step> steps;
  std::vector<uint64_t> order;  // least recently used first, after the steps
  // How many pages must be locked once the steps are done.
  uint64_t locked = 0;
};

TEST_F(LRUEvictionTest, SequencesLeaveTheExpectedOrder) {
  using S = Step;
  // Pages that are visited move behind the newest, accepted or not. With 5, 6, 7 and 5 refused,
  // evicting one page moves 5 to the end, then takes 6 and moves it behind 5, leaving 7, 5, 6.
  // Asking for five of three pages visits each once and stops, although the moved pages now lie
  // ahead of the walk again.
  const std::vector<SequenceCase> cases = {
      {"evicting takes the oldest and makes it the newest",
       {{S::Add, 5}, {S::Add, 6}, {S::Add, 7}, {S::Evict, 1, {}, {5}}},
       {6, 7, 5}},
      {"touch moves a page to the recent end", {{S::Add, 1}, {S::Add, 2}, {S::Add, 3}, {S::Touch, 1}}, {2, 3, 1}},
      {"a refused page is skipped but moves too",
       {{S::Add, 5}, {S::Add, 6}, {S::Add, 7}, {S::Evict, 1, {5}, {6}}},
       {7, 5, 6}},
      {"more than there are gives every accepted page",
       {{S::Add, 1}, {S::Add, 2}, {S::Add, 3}, {S::Evict, 5, {2}, {1, 3}}},
       {1, 2, 3}},
      {"locked pages are never looked at", {{S::Add, 1}, {S::Add, 2}, {S::Lock, 1}, {S::Evict, 2, {}, {2}}}, {2}, 1},
      {"touching a locked page changes nothing", {{S::Add, 1}, {S::Add, 2}, {S::Lock, 1}, {S::Touch, 1}}, {2}, 1},
      {"unlock makes a page the newest", {{S::Add, 1}, {S::Add, 2}, {S::Lock, 1}, {S::Unlock, 1}}, {2, 1}},
      {"an evictable page unlocked only moves", {{S::Add, 1}, {S::Add, 2}, {S::Unlock, 1}}, {2, 1}},
      {"deleted pages leave the order",
       {{S::Add, 1}, {S::Add, 2}, {S::Add, 3}, {S::Lock, 3}, {S::Delete, 2}, {S::Delete, 3}},
       {1}},
      {"nothing evictable gives nothing", {{S::Add, 4}, {S::Lock, 4}, {S::Evict, 3, {}, {}}}, {}, 1},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The records of the case before are still in the store, so the expected orders hold only
    // because Open(true) starts with an empty order.
    Build();
    InTransaction([&] { eviction_->Open(true); });
    for (const Step& step : c.steps) {
      // One transaction per step, so that each step works on what the previous one committed.
      InTransaction([&] {
        switch (step.kind) {
          case S::Add:
            eviction_->Add(step.page);
            break;
          case S::Touch:
            eviction_->Touch(step.page);
            break;
          case S::Lock:
            eviction_->Lock(step.page);
            break;
          case S::Unlock:
            eviction_->Unlock(step.page);
            break;
          case S::Delete:
            eviction_->Delete(step.page);
            break;
          case S::Evict: {
            const std::vector<uint64_t> refused = step.refused;
            // True means the page may be evicted. The refused pages are captured by value because
            // the index keeps the callback after this block has ended.
            eviction_->SetEvictionCallback([refused](uint64_t page) {
              return std::find(refused.begin(), refused.end(), page) == refused.end();
            });
            EXPECT_EQ(Ids(eviction_->EvictPages(step.page)), step.taken);
            break;
          }
        }
      });
    }
    EXPECT_EQ(Order(), c.order);
    // The count is kept apart from the records, so it is compared with the number of pages the
    // walk found.
    EXPECT_EQ(eviction_->GetEvictableCount(), c.order.size());
    EXPECT_EQ(eviction_->GetLockedCount(), c.locked);
  }
}

TEST_F(LRUEvictionTest, EvictedPagesAreFreshDescriptorsThatStayEvictable) {
  InTransaction([&] { eviction_->Open(true); });
  InTransaction([&] {
    eviction_->Add(9);
    // No callback has been set here, and the page is accepted.
    const PageDescriptors pages = eviction_->EvictPages(1);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].pageId, 9u);
    // The index knows a page by its number alone, so the file, block and size stay at their values
    // for unknown.
    EXPECT_EQ(pages[0].objectId, FileId());
    EXPECT_EQ(pages[0].blockId, PageDescriptor::kNoBlock);
    EXPECT_EQ(pages[0].storedBytes, PageDescriptor::kUnknownSize);
  });
  // Evicting a page moves it but does not take it out of the order; that needs a Lock or a Delete.
  EXPECT_TRUE(eviction_->IsEvictable(9));
  EXPECT_EQ(eviction_->GetEvictableCount(), 1u);
}

TEST_F(LRUEvictionTest, LockingTwiceAndDeletingALockedPage) {
  InTransaction([&] { eviction_->Open(true); });
  InTransaction([&] {
    eviction_->Add(3);
    EXPECT_TRUE(eviction_->Lock(3));
    // Lock answers whether this call changed the page from evictable to locked, so a second call
    // gives false and must not raise the locked total again.
    EXPECT_FALSE(eviction_->Lock(3));
    EXPECT_FALSE(eviction_->IsEvictable(3));
    EXPECT_EQ(eviction_->GetLockedCount(), 1u);
    EXPECT_EQ(eviction_->GetEvictableCount(), 0u);
    // False does not mean that nothing was deleted: it says the page was not evictable. The locked
    // total below drops to 0, and the page's record is gone.
    EXPECT_FALSE(eviction_->Delete(3));
  });
  EXPECT_EQ(eviction_->GetLockedCount(), 0u);
  EXPECT_EQ(eviction_->GetLastUsedPageId(), PageDescriptor::kNoPage);
  // A page not in use has no record: the read error of the key store.
  EXPECT_THROW(eviction_->IsEvictable(3), std::out_of_range);
}

TEST_F(LRUEvictionTest, AFailedEvictionCallbackStillMovesTheVisitedPages) {
  InTransaction([&] { eviction_->Open(true); });
  InTransaction([&] {
    eviction_->Add(1);
    eviction_->Add(2);
    eviction_->Add(3);
  });
  eviction_->SetEvictionCallback([](uint64_t page) -> bool {
    if (page == 2) {
      throw std::runtime_error("callback failed");
    }
    return false;
  });
  transaction_->Begin();
  // The exception is caught inside the open transaction, which is then committed, so the moves
  // made up to the throw are kept.
  EXPECT_THROW(eviction_->EvictPages(3), std::runtime_error);
  transaction_->Commit();
  // Page 1 is refused and moves to the end, page 2 moves too although its callback threw, and page
  // 3 is never reached: 1, 2, 3 becomes 3, 1, 2.
  EXPECT_EQ(Order(), (std::vector<uint64_t>{3, 1, 2}));
}

TEST_F(LRUEvictionTest, TotalsSurviveACloseAndAMissingCloseFailsTheNextOpen) {
  InTransaction([&] { eviction_->Open(true); });
  InTransaction([&] {
    eviction_->Add(1);
    eviction_->Add(4);
    eviction_->Lock(1);
  });
  // Close writes the totals and the last sequence that Open(false) needs.
  InTransaction([&] { eviction_->Close(); });
  Build();
  LogCapture log("DataCache.PageEviction");
  InTransaction([&] { eviction_->Open(false); });
  // Two adds used sequences 1 and 2. Locking page 1 gave up its sequence without using a new one,
  // so the last stays 2.
  EXPECT_EQ(log.Count("Opening CacheEvictionStrategy with lastUsedSequence=2, lockedCount=1, evictableCount=1"), 1)
      << log.Joined();
  EXPECT_EQ(eviction_->GetLastUsedPageId(), 4u);
  // The open removes the stored totals. Without a Close there is nothing for a later Open(false)
  // to read, which is how it notices an unclean stop.
  EXPECT_FALSE(keyStore_->GetStore()->Exists(R::EvictionStatKey(0).GetRange(), nullptr));
  // The next add continues above the stored sequence.
  InTransaction([&] { eviction_->Add(7); });
  EXPECT_EQ(Order(), (std::vector<uint64_t>{4, 7}));
  Build();
  transaction_->Begin();
  // This build follows an open that was not closed, so reading the stored totals fails.
  EXPECT_THROW(eviction_->Open(false), std::out_of_range);
  transaction_->Rollback();
}

TEST_F(LRUEvictionTest, AStoredSequenceBelowTheRecordsFailsTheOpen) {
  InTransaction([&] { eviction_->Open(true); });
  InTransaction([&] {
    eviction_->Add(1);
    eviction_->Add(2);
    eviction_->Close();
    // Must come after Close, which would otherwise overwrite it. Sequence 2 belongs to page 2;
    // with 1 stored as the last, the next add would be given 2 a second time.
    Put(R::EvictionStatKey(0), 1);
  });
  Build();
  transaction_->Begin();
  ExpectWrapped<InvalidStateException>([&] { eviction_->Open(false); },
                                       "The stored biggest eviction sequence number is not correct");
  transaction_->Rollback();
}

TEST_F(LRUEvictionTest, RecoveryDropsRecordsOutOfRangeOrDisagreeingAndReportsTheirPages) {
  InTransaction([&] { eviction_->Open(true); });
  InTransaction([&] {
    eviction_->Add(1);   // sequence 1
    eviction_->Add(2);   // sequence 2
    eviction_->Add(10);  // sequence 3: beyond a store of 10 pages
    eviction_->Add(4);   // sequence 4
    eviction_->Lock(4);
    // A sequence record whose page holds another sequence.
    Put(R::SequencePageKey(7), 2);
  });
  // No Close: the process stopped.
  Build();
  std::vector<uint64_t> freed;
  LogCapture log("DataCache.PageEviction");
  // An ordinary open is tried first and fails for want of stored totals; only then are the records
  // gone through one by one. With 10 pages, the valid numbers are 0 to 9.
  InTransaction([&] { eviction_->OpenForRecovery(10, [&](uint64_t page) { freed.push_back(page); }); });
  EXPECT_EQ(log.Count("ReOpen failed. Doing a thorough recovery."), 1) << log.Joined();
  // Page 10 is named by both of its records, each dropped.
  EXPECT_EQ(freed, (std::vector<uint64_t>{10, 10, 2}));
  // Page 4 keeps its locked state through the recovery.
  EXPECT_EQ(eviction_->GetLockedCount(), 1u);
  EXPECT_EQ(eviction_->GetEvictableCount(), 2u);
  EXPECT_EQ(Order(), (std::vector<uint64_t>{1, 2}));
  EXPECT_FALSE(keyStore_->Exists(R::SequencePageKey(7).GetRange(), nullptr));
  EXPECT_FALSE(keyStore_->Exists(R::PageSequenceKey(10).GetRange(), nullptr));
  // The rebuilt last sequence is the highest valid one: the next add is 3.
  InTransaction([&] { eviction_->Add(5); });
  MutableBuffer buffer;
  // Sequence 3 went with page 10, 4 was given up when page 4 was locked, and 7 belonged to the
  // false record, so 2 is the highest left.
  EXPECT_EQ(R::ReadRawUInt64(keyStore_->Get(R::PageSequenceKey(5).GetRange(), &buffer, nullptr)), 3u);
}

// A record damaged after a clean stop leaves the stored totals and the last
// sequence right: the open must still find it and fail, so that the recovery
// rebuilds the order, after which every page with a record can be used and
// the next open after a close finds nothing wrong.
TEST_F(LRUEvictionTest, RecordsThatDoNotPairUpFailTheOpenAndTheRecoveryRepairsThem) {
  // Pages 1 and 2 evictable (sequences 1, 2), 3 locked, 5 evictable (4).
  const auto layDown = [&] {
    // The close stores a last sequence of 4, with one page locked and three evictable. Sequence 3
    // is unused because locking page 3 gave it up.
    InTransaction([&] { eviction_->Open(true); });
    InTransaction([&] {
      eviction_->Add(1);
      eviction_->Add(2);
      eviction_->Add(3);
      eviction_->Lock(3);
      eviction_->Add(5);
      eviction_->Close();
    });
  };
  struct Case {
    const char* name;
    std::function<void(KeyStore&)> damage;  // on the store beneath
    std::string failure;
    // Values the exception must carry along with its message. For the totals they are the stored
    // locked and evictable counts, then the locked pages, evictable pages and sequence records
    // actually found.
    std::vector<std::string> extras;
    // Pages the recovery reports, in order, with a page repeated for each of its dropped records.
    std::vector<uint64_t> freed;
    uint64_t locked;
    uint64_t evictable;
  };
  const auto rename = [](KeyStore& store, const Tuple& from, const Tuple& to) {
    MutableBuffer buffer;
    // Copied before the delete, so that the put does not depend on where the returned range
    // points.
    const std::string value = Bytes(store.Get(from.GetRange(), &buffer, nullptr));
    store.Delete(from.GetRange());
    store.Put(to.GetRange(), MemRange(value.data(), value.size()));
  };
  const auto put = [](KeyStore& store, const Tuple& key, uint64_t number) {
    const std::string bytes = R::RawUInt64(number);
    store.Put(key.GetRange(), MemRange(bytes.data(), bytes.size()));
  };
  const std::string unpaired = "A page's eviction record has no counterpart";
  const std::string totals = "The eviction records disagree with the stored totals";
  // With page 1's record moved to page 7, page 7 claims sequence 1 while sequence 1 still names
  // page 1; both records are dropped, leaving 2 and 5 evictable and 3 locked. Where a locked
  // page's record is gone, or a sequence record is added, every page's record still pairs up, so
  // the fault shows only in the counts: 0 locked against a stored 1, or 4 sequence records against
  // 3 evictable pages.
  const std::vector<Case> cases = {
      {"a page's record renamed to an unused page",
       [&](KeyStore& store) { rename(store, R::PageSequenceKey(1), R::PageSequenceKey(7)); },
       unpaired,
       {"7", "1"},
       {7, 1},
       1,
       2},
      {"a sequence's record renamed to an unused sequence",
       [&](KeyStore& store) { rename(store, R::SequencePageKey(2), R::SequencePageKey(3)); },
       unpaired,
       {"2", "2"},
       {2, 2},
       1,
       2},
      {"a locked page's record given a sequence",
       [&](KeyStore& store) { put(store, R::PageSequenceKey(3), 3); },
       unpaired,
       {"3", "3"},
       {3},
       0,
       3},
      {"a locked page's record gone",
       [&](KeyStore& store) { store.Delete(R::PageSequenceKey(3).GetRange()); },
       totals,
       {"1", "3", "0", "3", "3"},
       {},
       0,
       3},
      {"a sequence record too many",
       [&](KeyStore& store) { put(store, R::SequencePageKey(3), 1); },
       totals,
       {"1", "3", "1", "3", "4"},
       {1},
       1,
       3},
      {"a page's record unreadable",
       [&](KeyStore& store) { store.Put(R::PageSequenceKey(2).GetRange(), MemRange("\x01", 1)); },
       "A page's eviction record is unreadable",
       {"2"},
       {2, 2},
       1,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    layDown();
    // Goes straight to the store beneath, outside the index and its transaction. The Build that
    // follows makes the next open depend on the damaged records rather than on anything held in
    // memory.
    c.damage(*keyStore_->GetStore());
    Build();
    transaction_->Begin();
    ExpectWrapped<InvalidStateException>([&] { eviction_->Open(false); }, c.failure, c.extras);
    // Undoes whatever the failed open changed, so the recovery starts from the damaged records as
    // they were stored.
    transaction_->Rollback();

    std::vector<uint64_t> freed;
    LogCapture log("DataCache.PageEviction");
    InTransaction([&] { eviction_->OpenForRecovery(10, [&](uint64_t page) { freed.push_back(page); }); });
    EXPECT_EQ(log.Count("ReOpen failed. Doing a thorough recovery."), 1) << log.Joined();
    EXPECT_EQ(freed, c.freed);
    EXPECT_EQ(eviction_->GetLockedCount(), c.locked);
    EXPECT_EQ(eviction_->GetEvictableCount(), c.evictable);
    std::vector<uint64_t> kept;
    // Locked pages have a record here as well as evictable ones, so the number of records must
    // equal both totals together.
    for (auto walk = keyStore_->GetIterator(R::PageSequenceRange(), nullptr); walk->IsValid(); walk->MoveNext()) {
      kept.push_back(R::DecodePageSequencePageId(walk->Key()));
    }
    EXPECT_EQ(kept.size(), c.locked + c.evictable);
    // Every page the order kept takes every use, here in a transaction
    // rolled back so that each page meets the repaired records.
    for (uint64_t page : kept) {
      transaction_->Begin();
      eviction_->Touch(page);
      // Read before Lock, whose answer must be true exactly when the page was evictable until
      // then.
      const bool evictable = eviction_->IsEvictable(page);
      EXPECT_EQ(eviction_->Lock(page), evictable) << page;
      // Delete answers false for a locked page, so the page must be made evictable again for the
      // check below.
      eviction_->Unlock(page);
      EXPECT_TRUE(eviction_->Delete(page)) << page;
      transaction_->Rollback();
    }
    // A close and a plain open must now succeed, which shows that the repaired records and totals
    // agree.
    InTransaction([&] { eviction_->Close(); });
    Build();
    InTransaction([&] { eviction_->Open(false); });
    EXPECT_EQ(eviction_->GetLockedCount(), c.locked);
    EXPECT_EQ(eviction_->GetEvictableCount(), c.evictable);
  }
}

TEST_F(LRUEvictionTest, ARolledBackTransactionRestoresTotalsAndRecords) {
  InTransaction([&] { eviction_->Open(true); });
  InTransaction([&] { eviction_->Add(1); });
  transaction_->Begin();
  eviction_->Add(2);
  eviction_->Lock(1);
  transaction_->Rollback();
  // Checked on the same index without reopening it, so the totals it holds must go back together
  // with the records.
  EXPECT_EQ(eviction_->GetEvictableCount(), 1u);
  EXPECT_EQ(eviction_->GetLockedCount(), 0u);
  EXPECT_EQ(Order(), (std::vector<uint64_t>{1}));
  InTransaction([&] { eviction_->Add(3); });
  EXPECT_EQ(Order(), (std::vector<uint64_t>{1, 3}));
  MutableBuffer buffer;
  // Page 2 had been given sequence 2. The rollback takes back the last sequence as well, so page 3
  // gets 2 and not 3.
  EXPECT_EQ(R::ReadRawUInt64(keyStore_->Get(R::PageSequenceKey(3).GetRange(), &buffer, nullptr)), 2u);
}

// What one call of the batch lock leaves must be what locking each page in
// turn leaves: the same records, totals and answer, an error at the same page
// after the same pages were locked.
TEST_F(LRUEvictionTest, LockingManyPagesAtOnceLeavesWhatLockingEachLeaves) {
  InTransaction([&] { eviction_->Open(true); });
  InTransaction([&] {
    for (uint64_t page : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 40, 41, 500}) {
      eviction_->Add(page);
    }
    eviction_->Lock(2);
    eviction_->Lock(5);
    // A damaged sequence record: too short to read.
    keyStore_->Put(R::PageSequenceKey(13).GetRange(), MemRange("abc", 3));
  });
  struct Outcome {
    uint64_t answer = 0;
    std::string error;
    std::vector<std::string> records;
    uint64_t locked = 0;
    uint64_t evictable = 0;
    bool operator==(const Outcome&) const = default;
  };
  // Runs one way of locking in a transaction that is rolled back, so both ways start from the same
  // records and no case affects the next.
  const auto run = [&](const std::vector<uint64_t>& pageIds, bool batch) {
    Outcome outcome;
    transaction_->Begin();
    // A lock the open transaction holds counts as the index's.
    eviction_->Lock(7);
    try {
      if (batch) {
        // The batch call answers how many pages it newly locked, which matches counting the true
        // answers of the single calls.
        outcome.answer = eviction_->Lock(pageIds);
      } else {
        for (uint64_t pageId : pageIds) {
          outcome.answer += eviction_->Lock(pageId) ? 1 : 0;
        }
      }
    } catch (const std::exception& e) {
      // A call that throws answers nothing; what it left is compared below.
      outcome.answer = 0;
      // Compares the type of the exception, not its message.
      outcome.error = typeid(e).name();
    }
    // Read before the rollback, while the locks are still visible. Taking both kinds of record
    // also catches a page marked as locked whose sequence record was left behind.
    for (const KeyRange& range : {R::PageSequenceRange(), R::SequencePageRange()}) {
      auto walk = keyStore_->GetIterator(range, nullptr);
      for (; walk->IsValid(); walk->MoveNext()) {
        outcome.records.push_back(std::string(walk->Key().Data(), walk->Key().Size()) + "=" +
                                  std::string(walk->Value().Data(), walk->Value().Size()));
      }
    }
    outcome.locked = eviction_->GetLockedCount();
    outcome.evictable = eviction_->GetEvictableCount();
    transaction_->Rollback();
    return outcome;
  };
  // Covers an empty list, pages already locked, descending order, repeats and wide gaps. In 6, 7,
  // 8 the page in the middle is already locked by the open transaction, so the answer is 2. In 9,
  // 12, 10 the missing page 12 comes after a page that can be locked and before one that must stay
  // untouched.
  const std::vector<std::vector<uint64_t>> cases = {
      {},
      {3},
      {2},
      {1, 2, 3, 4},
      {4, 3, 1, 0},
      {6, 7, 8},
      {6, 2, 6, 3, 6},
      {0, 40, 500, 41},
      {9, 12, 10},
      {10, 13, 9},
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 40, 41},
  };
  for (const std::vector<uint64_t>& pageIds : cases) {
    SCOPED_TRACE(::testing::PrintToString(pageIds));
    const Outcome each = run(pageIds, false);
    const Outcome batch = run(pageIds, true);
    EXPECT_EQ(batch.answer, each.answer);
    EXPECT_EQ(batch.error, each.error);
    EXPECT_EQ(batch.records, each.records);
    EXPECT_EQ(batch.locked, each.locked);
    EXPECT_EQ(batch.evictable, each.evictable);
  }
  // The cases reach what they are meant to: a page missing and one damaged
  // fail, and a repeat is locked once.
  EXPECT_FALSE(run({9, 12, 10}, true).error.empty());
  EXPECT_FALSE(run({10, 13, 9}, true).error.empty());
  // Page 6 counts once, page 3 once, and page 2 was locked during the setup: 1 + 0 + 0 + 1 + 0 =
  // 2.
  EXPECT_EQ(run({6, 2, 6, 3, 6}, true).answer, 2u);
}

}  // namespace
