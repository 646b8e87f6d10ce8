/*
 * Drives a CacheMapper over a real key store and checks the page records, the running totals and
 * what its observers are told. Changes go through a cache transaction: a test begins it, calls the
 * mapper, then commits or rolls back, and compares the results with literal numbers or with a
 * second way of asking. Where a stop matters, the fixture drops the mapper, transaction and key
 * store and builds new ones over the same database, with or without a Close first. The later tests
 * compare batch calls with one call per page, and reads in a read scope with reads without one.
 * The recovery tests at the end open indexes whose totals were not saved or whose records were
 * damaged.
 */
#include "BlockStore/CacheStore/CacheMapper.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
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

using BlockStore::CacheMapper;
using BlockStore::CacheTransaction;
using BlockStore::PageDescriptor;
using BlockStore::PageDescriptors;
using BlockStore::PagePosition;
using cachestore_test::Beneath;
using cachestore_test::StoreMaker;
namespace R = BlockStore::CacheRecords;

constexpr uint32_t kLive = PageDescriptor::kLiveSnapshot;
// The format that carries the pinned total. Opening with 3 instead, as one test below does,
// reports no pinned pages even for an index that holds one.
constexpr uint32_t kFormat = 4;

const FileId kFile(10, 1);
const FileId kOther(11, 1);

// Puts all callbacks into one list as text, so that a test compares both what was told and in
// which order. The list grows until a test clears it; tests that mark pages dirty first clear it
// before the step they check.
class RecordingObserver : public BlockStore::CacheObserver {
 public:
  void OnFileDirty(const FileId& id) override { events.push_back("dirty " + id.ToString()); }
  void OnFileClean(const FileId& id) override { events.push_back("clean " + id.ToString()); }
  void OnFileInvalidated(const FileId& id) override { events.push_back("invalidated " + id.ToString()); }
  void RepinAll() override { events.push_back("repin"); }
  std::vector<std::string> events;
};

// Checksum and version are derived from the page number, so a record that ends up under the wrong
// page shows at once: page 12 has checksum "sum12" and version (1, 13). The modification time is
// left at its default, and a caller that marks the page dirty sets it first.
PageDescriptor Page(const FileId& object, uint32_t block, uint64_t pageId, uint32_t size = 100,
                    uint32_t snapshot = kLive) {
  PageDescriptor page;
  page.objectId = object;
  page.snapshotId = snapshot;
  page.blockId = block;
  page.pageId = pageId;
  page.storedBytes = size;
  page.checksum = "sum" + std::to_string(pageId);
  page.version = Version(1, pageId + 1);
  return page;
}

// Every record of the store, in key order.
std::vector<std::pair<std::string, std::string>> SortedRecords(KeyStore& store) {
  // Copies keys and values out as strings, because the walk moves on and two stores are compared
  // after both walks have ended. The default KeyRange sets no bounds, so the result covers the
  // mapper's totals and markers as well as the page records.
  std::vector<std::pair<std::string, std::string>> records;
  auto walk = store.GetIterator(KeyRange(), nullptr);
  for (; walk->IsValid(); walk->MoveNext()) {
    records.emplace_back(std::string(walk->Key().Data(), walk->Key().Size()),
                         std::string(walk->Value().Data(), walk->Value().Size()));
  }
  return records;
}

std::vector<uint64_t> PageIds(const PageDescriptors& pages) {
  std::vector<uint64_t> ids;
  for (const PageDescriptor& page : pages) {
    ids.push_back(page.pageId);
  }
  return ids;
}

// A page index over a real LMDB database, every change inside a cache
// transaction as the engine makes it.
class CacheMapperTest : public ::testing::Test {
 protected:
  CacheMapperTest() { Build(); }

  // Stands in for a process restart. The old objects go in reverse order of dependence, the mapper
  // first, and the new key store comes from the same maker_, so committed records are found again.
  // Nothing is closed here: a test that wants a clean stop must run Close in a transaction before
  // it calls this. observer_ and cleaned_ keep what they have gathered.
  void Build() {
    mapper_.reset();
    transaction_.reset();
    keyStore_.reset();
    keyStore_ = std::make_shared<TransactionKeyStore>(maker_.Function());
    transaction_ = std::make_shared<CacheTransaction>(keyStore_);
    mapper_ = std::make_unique<CacheMapper>(keyStore_, transaction_, &observer_);
    // Each call is kept as a list of its own, so tests can tell one call with two pages from two
    // calls with one page each, and a call with no pages from no call.
    mapper_->SetCleanedPagesObserver([this](const std::vector<uint64_t>& pages) { cleaned_.push_back(pages); });
  }

  // Commits only when the work returns. If it throws, the transaction stays open, which is why
  // tests that expect a failing open call Begin and Rollback themselves.
  template <typename Work>
  void InTransaction(Work&& work) {
    transaction_->Begin();
    work();
    transaction_->Commit();
  }

  void Open(bool reset = false) {
    InTransaction([&] { mapper_->Open(reset, kFormat); });
  }

  // Maps and sizes pages as a write does.
  void Mapped(const PageDescriptors& pages) {
    // Mapping with an unknown size adds nothing to the cached total; the sizing that follows adds
    // the real bytes. Both run in one transaction, so no test sees a committed page without its
    // size.
    InTransaction([&] {
      PageDescriptors unsized = pages;
      for (PageDescriptor& page : unsized) {
        page.storedBytes = PageDescriptor::kUnknownSize;
      }
      mapper_->MapPages({}, unsized);
      mapper_->UpdateStoredSize({}, pages);
    });
  }

  // Takes the pages by value and returns them with the times they were marked with. Tests need
  // those times to build the keys of the dirty records or to compare them with later times. Each
  // page gets its own GetModTime call, so the order of the list is the order of the dirty times.
  PageDescriptors Dirtied(PageDescriptors pages) {
    InTransaction([&] {
      for (PageDescriptor& page : pages) {
        page.modTime = mapper_->GetModTime();
      }
      mapper_->MarkPagesDirty(pages);
    });
    return pages;
  }

  // Asks the store beneath the transaction layer, so it tells what has been committed. It is
  // called here only after the transaction of the step has ended.
  bool Stored(const Tuple& key) { return keyStore_->GetStore()->Exists(key.GetRange(), nullptr); }

  // Declared first and therefore destroyed last: the key store, the transaction and the mapper are
  // gone before the maker is. For the same reason mapper_ stands last, so that the observer it
  // points to and the cleaned_ list its callback fills outlive it.
  StoreMaker maker_{Beneath::Lmdb};
  std::shared_ptr<TransactionKeyStore> keyStore_;
  std::shared_ptr<CacheTransaction> transaction_;
  RecordingObserver observer_;
  std::vector<std::vector<uint64_t>> cleaned_;
  std::unique_ptr<CacheMapper> mapper_;
};

// Open passes reset = false, yet the log line says reset=1: an empty store has no earlier index to
// continue, so the mapper treats it as a reset. A second Open on the same mapper is refused before
// any transaction is needed.
TEST_F(CacheMapperTest, ANewIndexOpensAsIfReset) {
  LogCapture log("DataCache.PageMapper");
  Open();
  EXPECT_EQ(log.Count("CacheMapper opened with reset=1, dirtyBytes=0, cachedBytes=0, pinnedPages=0"), 1)
      << log.Joined();
  EXPECT_GT(mapper_->GetModTime(), 0u);
  ExpectWrapped<InvalidStateException>([&] { mapper_->Open(false, kFormat); }, "CacheMapper is already opened.");
}

TEST_F(CacheMapperTest, TotalsAndTimesSurviveACleanCloseAndReopen) {
  Open();
  // The two sizes give 150 cached bytes. Only page 2 is marked dirty, which gives 50 dirty bytes,
  // and only page 1 is pinned, so each of the three totals has a different value and a mix-up
  // between them would show after the reopen.
  Mapped({Page(kFile, 0, 1, 100), Page(kFile, 1, 2, 50)});
  const PageDescriptors dirty = Dirtied({Page(kFile, 1, 2, 50)});
  InTransaction([&] { mapper_->PinPages({Page(kFile, 0, 1, 100)}); });
  InTransaction([&] { mapper_->Close(); });
  EXPECT_TRUE(Stored(R::MapperStatKey(1)));

  Build();
  Open();
  EXPECT_EQ(mapper_->GetCachedBytes(), 150);
  EXPECT_EQ(mapper_->GetDirtyBytes(), 50);
  EXPECT_EQ(mapper_->GetPinnedPageCount(), 1u);
  // Times must go on rising across a restart. If a new mapper handed out a time at or below that
  // of a page still dirty, the order of the dirty pages by time would no longer be the order of
  // their changes.
  EXPECT_GT(mapper_->GetModTime(), dirty[0].modTime);
  // The saved totals exist only between a close and the next open.
  EXPECT_FALSE(Stored(R::MapperStatKey(1)));
  EXPECT_FALSE(Stored(R::MapperStatKey(3)));
  EXPECT_TRUE(Stored(R::MapperStatKey(0)));
}

TEST_F(CacheMapperTest, AnUncleanStopFailsTheOpenAndChangesNothing) {
  Open();
  Mapped({Page(kFile, 0, 1, 100)});
  Build();  // no Close: the totals were never saved
  // Begin and Rollback are written out because Open throws in between. After the rollback the
  // mapper counts as not opened, yet LookupPage still answers from the records, which shows that
  // page 1 and its 100 bytes were left as they were.
  transaction_->Begin();
  EXPECT_THROW(mapper_->Open(false, kFormat), std::out_of_range);
  transaction_->Rollback();
  EXPECT_FALSE(mapper_->IsOpened());
  EXPECT_EQ(mapper_->LookupPage(1).storedBytes, 100u);
}

TEST_F(CacheMapperTest, OlderFormatsHaveNoPinnedTotal) {
  Open();
  Mapped({Page(kFile, 0, 1)});
  InTransaction([&] { mapper_->PinPages({Page(kFile, 0, 1)}); });
  InTransaction([&] { mapper_->Close(); });
  Build();
  // The index was written and closed with format 4 and one pinned page. Opened as format 3, the
  // total is not taken over and the count starts at 0, although the page was pinned before the
  // close.
  InTransaction([&] { mapper_->Open(false, 3); });
  EXPECT_EQ(mapper_->GetPinnedPageCount(), 0u);
}

TEST_F(CacheMapperTest, AResetRemovesPagesButKeepsTheMarkerAndTheIdentity) {
  Open();
  Mapped({Page(kFile, 0, 1), Page(kFile, 0, 2, 100, 7)});
  Dirtied({Page(kFile, 0, 1)});
  // A key beside the mapper's own marker, put straight into the store. The reset has to remove the
  // page families listed below and leave this key alone, so a reset that cleared by too wide a
  // range would fail here.
  const Tuple identity = [] {
    Tuple key;
    key.Append("M");
    key.Append(uint8_t{0});
    return key;
  }();
  keyStore_->GetStore()->Put(identity.GetRange(), MemRange("id", 2));
  InTransaction([&] { mapper_->Close(); });
  Build();
  Open(true);
  // An iterator that is not valid at its start means that the family has no record left. Both a
  // live page and one of snapshot 7 were mapped, and one was dirty, so the families had records to
  // lose.
  for (const char* family : {"A", "SN", "H", "D", "O", "T"}) {
    SCOPED_TRACE(family);
    EXPECT_FALSE(keyStore_->GetStore()->GetIterator(R::FamilyRange(family), nullptr)->IsValid());
  }
  EXPECT_TRUE(Stored(identity));
  EXPECT_TRUE(Stored(R::MapperStatKey(0)));
  EXPECT_EQ(mapper_->GetCachedBytes(), 0);
  EXPECT_EQ(mapper_->GetDirtyBytes(), 0);
}

TEST_F(CacheMapperTest, PagesOfTheLiveObjectAndOfASnapshotAreKeptApart) {
  Open();
  // Block 4 lies between the live blocks 3 and 5 but belongs to snapshot 7 and to the other
  // object. A walk that compared only block numbers would return pages 12 and 13 among the live
  // pages of kFile.
  Mapped({Page(kFile, 3, 10), Page(kFile, 5, 11), Page(kFile, 4, 12, 100, 7), Page(kOther, 4, 13)});
  EXPECT_EQ(PageIds(mapper_->GetPages(BlockStore::ExtendedObjectId(kFile, kLive), {0, 10})),
            (std::vector<uint64_t>{10, 11}));
  // The end of a block range is not part of it. {4, 6} covers blocks 4 and 5, and of these the
  // live object has only block 5, held by page 11.
  EXPECT_EQ(PageIds(mapper_->GetPages(BlockStore::ExtendedObjectId(kFile, kLive), {4, 6})),
            (std::vector<uint64_t>{11}));
  EXPECT_EQ(PageIds(mapper_->GetPages(BlockStore::ExtendedObjectId(kFile, 7), {0, 10})),
            (std::vector<uint64_t>{12}));
  EXPECT_TRUE(mapper_->GetPages(BlockStore::ExtendedObjectId(kFile, kLive), {6, 100}).empty());
  const PageDescriptor found = mapper_->LookupPage(12);
  EXPECT_EQ(found.objectId, kFile);
  EXPECT_EQ(found.snapshotId, 7u);
  EXPECT_EQ(found.blockId, 4u);
  EXPECT_EQ(found.checksum, "sum12");
  EXPECT_EQ(found.version, Version(1, 13));
  // A number without a page is no error: the descriptor comes back with a nil object, no page and
  // no block. Likewise the dirty time of a page that is clean is 0.
  const PageDescriptor none = mapper_->LookupPage(99);
  EXPECT_FALSE(none.HasPage());
  EXPECT_TRUE(none.objectId.IsNil());
  EXPECT_EQ(none.blockId, PageDescriptor::kNoBlock);
  EXPECT_EQ(mapper_->GetDirtyTime(10), 0u);
}

// The pages of one block are those a walk over a wider range finds for it,
// for the live object and a snapshot, with and without a read scope, and
// with and without the open transaction's changes among them: a page
// dropped, a block mapped anew, one moved to another page, one pinned.
TEST_F(CacheMapperTest, ThePageOfOneBlockIsWhatTheWalkOverItsNeighboursFinds) {
  using BlockStore::ExtendedObjectId;
  Open();
  Mapped({Page(kFile, 0, 1, 100), Page(kFile, 1, 2, 50), Page(kFile, 2, 3, 30), Page(kFile, 1, 4, 40, 7),
          Page(kOther, 1, 5, 20)});
  struct Case {
    const char* label;
    ExtendedObjectId object;
    uint32_t block;
    uint64_t stored;  // kNoPage: no page
    uint64_t held;    // with the transaction's changes
  };
  constexpr uint64_t kNone = PageDescriptor::kNoPage;
  const std::vector<Case> cases = {
      {"dropped", ExtendedObjectId(kFile, kLive), 0, 1, kNone},
      {"pinned", ExtendedObjectId(kFile, kLive), 1, 2, 2},
      {"moved", ExtendedObjectId(kFile, kLive), 2, 3, 7},
      {"absent", ExtendedObjectId(kFile, kLive), 3, kNone, kNone},
      {"mapped anew", ExtendedObjectId(kFile, kLive), 5, kNone, 6},
      {"a snapshot's", ExtendedObjectId(kFile, 7), 1, 4, 4},
      {"not in the snapshot", ExtendedObjectId(kFile, 7), 0, kNone, kNone},
      {"another object's", ExtendedObjectId(kOther, kLive), 1, 5, 5},
      {"not of the other object", ExtendedObjectId(kOther, kLive), 0, kNone, kNone},
  };
  // Four rounds, each in a transaction that is rolled back at its end, so every round starts from
  // the same five committed pages and the held changes of one round don't reach the next.
  for (const bool held : {false, true}) {
    for (const bool inScope : {false, true}) {
      SCOPED_TRACE(std::string(held ? "with held changes" : "without held changes") +
                   (inScope ? ", in a read scope" : ", without a read scope"));
      transaction_->Begin();
      if (held) {
        mapper_->RemoveInconsistentPage(Page(kFile, 0, 1, 100));
        // Page 6 is mapped to a block that had none, and page 7 to block 2, which page 3 holds in
        // the store. With these changes held, block 2 must answer 7 and no longer 3.
        mapper_->MapPages({}, {Page(kFile, 5, 6, 60), Page(kFile, 2, 7, 70)});
        mapper_->PinPages({Page(kFile, 1, 2, 50)});
      }
      std::optional<TransactionKeyStore::ReadScope> scope;
      if (inScope) {
        scope.emplace(*keyStore_);
      }
      for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const PageDescriptors one = mapper_->GetPages(c.object, {c.block, c.block + 1});
        PageDescriptors walked;
        // Asks for one block more on each side. Blocks are unsigned, so for block 0 the range
        // starts at 0 instead of wrapping round to the largest number. For block 2 it is {1, 4},
        // and only the pages of block 2 are kept for the comparison.
        for (const PageDescriptor& page :
             mapper_->GetPages(c.object, {c.block == 0 ? 0 : c.block - 1, c.block + 2})) {
          if (page.blockId == c.block) {
            walked.push_back(page);
          }
        }
        const uint64_t expected = held ? c.held : c.stored;
        ASSERT_EQ(PageIds(one), expected == kNone ? std::vector<uint64_t>() : std::vector<uint64_t>{expected});
        ASSERT_EQ(PageIds(walked), PageIds(one));
        if (one.empty()) {
          continue;
        }
        const PageDescriptor& page = one.front();
        EXPECT_EQ(page.objectId, c.object.objectId);
        EXPECT_EQ(page.snapshotId, c.object.snapshotId);
        EXPECT_EQ(page.blockId, c.block);
        EXPECT_EQ(page.storedBytes, walked.front().storedBytes);
        EXPECT_EQ(page.version, Version(1, page.pageId + 1));
        EXPECT_EQ(page.version, walked.front().version);
        // The pin exists only in the held changes and only on live block 1 of kFile. Block 1 of
        // snapshot 7 and block 1 of the other object are among the cases too, and must stay
        // unpinned.
        EXPECT_EQ(page.pinned, held && c.block == 1 && c.object.snapshotId == kLive && c.object.objectId == kFile);
        EXPECT_EQ(page.pinned, walked.front().pinned);
      }
      scope.reset();
      transaction_->Rollback();
    }
  }
}

// Going from 100 to 60 bytes takes 40 from the cached total and, as the page is dirty, 40 from the
// dirty total as well. Adding the new size instead would give 160.
TEST_F(CacheMapperTest, StoredSizesChangeTheTotalsByTheirDifference) {
  Open();
  Mapped({Page(kFile, 0, 1, 100)});
  EXPECT_EQ(mapper_->GetCachedBytes(), 100);
  Dirtied({Page(kFile, 0, 1, 100)});
  EXPECT_EQ(mapper_->GetDirtyBytes(), 100);
  InTransaction([&] { mapper_->PinPages({Page(kFile, 0, 1, 100)}); });
  // Smaller, given as unpinned: the difference counts and the pin stays.
  InTransaction([&] { mapper_->UpdateStoredSize({}, {Page(kFile, 0, 1, 60)}); });
  EXPECT_EQ(mapper_->GetCachedBytes(), 60);
  EXPECT_EQ(mapper_->GetDirtyBytes(), 60);
  EXPECT_TRUE(mapper_->LookupPage(1).pinned);
}

TEST_F(CacheMapperTest, MarkingDirtyCountsCleanPagesAndTellsTheObserverOncePerObject) {
  Open();
  Mapped({Page(kFile, 0, 1, 100), Page(kFile, 1, 2, 40)});
  // Page 3 was not mapped before and has an unknown size. It still counts as newly dirty, which
  // makes three, but adds no bytes, so the dirty total is 100 + 40 = 140. All three pages are of
  // one object, hence a single event.
  PageDescriptors pages = {Page(kFile, 0, 1, 100), Page(kFile, 1, 2, 40), Page(kFile, 2, 3)};
  pages[2].storedBytes = PageDescriptor::kUnknownSize;
  uint64_t newlyDirty = 0;
  InTransaction([&] {
    for (PageDescriptor& page : pages) {
      page.modTime = mapper_->GetModTime();
    }
    newlyDirty = mapper_->MarkPagesDirty(pages);
  });
  EXPECT_EQ(newlyDirty, 3u);
  EXPECT_EQ(mapper_->GetDirtyBytes(), 140);
  EXPECT_EQ(observer_.events, (std::vector<std::string>{"dirty " + kFile.ToString()}));

  // Marked again: no longer counted, moved to its new time.
  const uint64_t oldTime = pages[0].modTime;
  InTransaction([&] {
    pages[0].modTime = mapper_->GetModTime();
    newlyDirty = mapper_->MarkPagesDirty({pages[0]});
  });
  EXPECT_EQ(newlyDirty, 0u);
  EXPECT_EQ(mapper_->GetDirtyBytes(), 140);
  EXPECT_EQ(mapper_->GetDirtyTime(1), pages[0].modTime);
  EXPECT_FALSE(Stored(R::ObjectDirtyKey(kFile, oldTime, 1)));
  EXPECT_FALSE(Stored(R::TimeDirtyKey(oldTime, 1)));
  EXPECT_TRUE(Stored(R::ObjectDirtyKey(kFile, pages[0].modTime, 1)));
  EXPECT_TRUE(Stored(R::TimeDirtyKey(pages[0].modTime, 1)));
  // Before the second marking page 3 had the latest time of the object. Page 1 now has a newer one
  // and becomes the latest dirty page.
  EXPECT_EQ(mapper_->GetLatestDirtyPage(kFile).pageId, 1u);
}

TEST_F(CacheMapperTest, CleaningTheLastDirtyPageTellsBothObservers) {
  Open();
  Mapped({Page(kFile, 0, 1, 100), Page(kFile, 1, 2, 40)});
  const PageDescriptors dirty = Dirtied({Page(kFile, 0, 1, 100), Page(kFile, 1, 2, 40)});
  // Drops the "dirty" event of the setup. The first cleaning leaves page 2 dirty, so the object is
  // not yet clean and the list must stay empty; the second one adds the single "clean" event. The
  // cleaned pages observer, by contrast, hears of both calls.
  observer_.events.clear();
  InTransaction([&] { mapper_->MarkPagesClean({dirty[0]}); });
  EXPECT_TRUE(observer_.events.empty());
  InTransaction([&] { mapper_->MarkPagesClean({dirty[1]}); });
  EXPECT_EQ(cleaned_, (std::vector<std::vector<uint64_t>>{{1}, {2}}));
  EXPECT_EQ(observer_.events, (std::vector<std::string>{"clean " + kFile.ToString()}));
  EXPECT_EQ(mapper_->GetDirtyBytes(), 0);
  EXPECT_FALSE(mapper_->HasDirtyPages(kFile));
  EXPECT_FALSE(mapper_->GetLatestDirtyPage(kFile).HasPage());
}

TEST_F(CacheMapperTest, DirtyPagesAreFoundByPageByTimeAndByObject) {
  Open();
  // Page numbers, times and objects each give a different order. By number the pages are 2, 5, 7,
  // 9; by time, which is the order of this list, 5, 2, 9, 7; by object 5 and 9 for kFile, 2 and 7
  // for kOther.
  Mapped({Page(kFile, 0, 5), Page(kOther, 0, 2), Page(kFile, 1, 9), Page(kOther, 1, 7)});
  const PageDescriptors dirty =
      Dirtied({Page(kFile, 0, 5), Page(kOther, 0, 2), Page(kFile, 1, 9), Page(kOther, 1, 7)});
  // Returning false ends a traversal, and the page that reaches the limit has already been taken.
  // With limit 2 the handler pushes 5, returns true, pushes 2 and returns false, so two pages are
  // collected and the third is not visited.
  const auto collect = [](std::vector<uint64_t>* ids, size_t limit = 100) {
    return [ids, limit](const PageDescriptor& page) {
      ids->push_back(page.pageId);
      return ids->size() < limit;
    };
  };
  std::vector<uint64_t> byPage;
  mapper_->TraverseDirtyPages(collect(&byPage), 0, 100);
  EXPECT_EQ(byPage, (std::vector<uint64_t>{2, 5, 7, 9}));
  std::vector<uint64_t> none;
  // The end of a page range is excluded, so {9, 9} is empty although page 9 is dirty.
  mapper_->TraverseDirtyPages(collect(&none), 9, 9);
  EXPECT_TRUE(none.empty());
  std::vector<uint64_t> byTime;
  mapper_->TraverseDirtyPagesByTime(collect(&byTime), 0, 0, UINT64_MAX);
  EXPECT_EQ(byTime, (std::vector<uint64_t>{5, 2, 9, 7}));
  std::vector<uint64_t> fromSecond;
  // The start is a pair of time and page number. Starting at the time of page 2 with number 3
  // steps just past page 2, and the end time, that of page 7, is excluded, which leaves page 9
  // alone. This is how a walk goes on after the last page it has handled.
  mapper_->TraverseDirtyPagesByTime(collect(&fromSecond), dirty[1].modTime, dirty[1].pageId + 1, dirty[3].modTime);
  EXPECT_EQ(fromSecond, (std::vector<uint64_t>{9}));
  std::vector<uint64_t> stopped;
  mapper_->TraverseDirtyPagesByTime(collect(&stopped, 2), 0, 0, UINT64_MAX);
  EXPECT_EQ(stopped, (std::vector<uint64_t>{5, 2}));
  std::vector<uint64_t> ofObject;
  mapper_->TraverseObjectDirtyPages(collect(&ofObject), kOther, 0, 0, UINT64_MAX);
  EXPECT_EQ(ofObject, (std::vector<uint64_t>{2, 7}));
  std::vector<uint64_t> newestOfEach;
  // One page per object, the one dirtied last: 9 was marked after 5 in kFile, and 7 after 2 in
  // kOther.
  mapper_->TraverseDirtyObjects([&](const PageDescriptor& page) { newestOfEach.push_back(page.pageId); });
  EXPECT_EQ(newestOfEach, (std::vector<uint64_t>{9, 7}));
}

TEST_F(CacheMapperTest, UnmappingADirtyPageTakesItsDirtyRecordsAndCounts) {
  Open();
  Mapped({Page(kFile, 0, 1, 100), Page(kFile, 1, 2, 40)});
  Dirtied({Page(kFile, 1, 2, 40)});
  InTransaction([&] { mapper_->PinPages({Page(kFile, 0, 1, 100)}); });
  observer_.events.clear();
  std::vector<uint64_t> seen;
  InTransaction([&] {
    // Range {0, 2} covers a clean pinned page and a dirty one. The handler sees both, but the
    // cleaned pages observer is told only of page 2, since page 1 was not dirty. As that was the
    // last dirty page of the object, the object is reported clean too.
    mapper_->UnmapPages(BlockStore::ExtendedObjectId(kFile), {0, 2},
                        [&](const PageDescriptor& page) { seen.push_back(page.pageId); });
  });
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(mapper_->GetCachedBytes(), 0);
  EXPECT_EQ(mapper_->GetDirtyBytes(), 0);
  EXPECT_EQ(mapper_->GetPinnedPageCount(), 0u);
  EXPECT_EQ(cleaned_.back(), (std::vector<uint64_t>{2}));
  EXPECT_EQ(observer_.events, (std::vector<std::string>{"clean " + kFile.ToString()}));
  EXPECT_FALSE(mapper_->LookupPage(2).HasPage());
  EXPECT_FALSE(keyStore_->GetStore()->GetIterator(R::FamilyRange("T"), nullptr)->IsValid());
}

TEST_F(CacheMapperTest, AHandlerThatKeepsEveryPageChangesNothing) {
  Open();
  Mapped({Page(kFile, 0, 1, 100)});
  InTransaction([&] {
    mapper_->TryUnmapPages(BlockStore::ExtendedObjectId(kFile), {0, 10},
                           [](const PageDescriptor&) { return false; });
  });
  // One call with an empty list: the cleaned pages observer is called even though no page was
  // unmapped, so a listener must accept an empty list.
  EXPECT_EQ(cleaned_, (std::vector<std::vector<uint64_t>>{{}}));
  EXPECT_EQ(mapper_->GetCachedBytes(), 100);
  EXPECT_TRUE(mapper_->LookupPage(1).HasPage());
}

TEST_F(CacheMapperTest, OnlyCleanUnpinnedPagesAreEvictable) {
  Open();
  // Page 2 is dirty and page 3 pinned, so only 1 and 4 are offered to the handler. It takes 4
  // alone, and the cached total falls from 100 to 60 bytes.
  Mapped({Page(kFile, 0, 1, 10), Page(kFile, 1, 2, 20), Page(kFile, 2, 3, 30), Page(kFile, 3, 4, 40)});
  Dirtied({Page(kFile, 1, 2, 20)});
  InTransaction([&] { mapper_->PinPages({Page(kFile, 2, 3, 30)}); });
  std::vector<uint64_t> offered;
  uint64_t unmapped = 0;
  InTransaction([&] {
    unmapped = mapper_->UnmapAllEvictable([&](const PageDescriptor& page) {
      offered.push_back(page.pageId);
      return page.pageId == 4;
    });
  });
  EXPECT_EQ(offered, (std::vector<uint64_t>{1, 4}));
  EXPECT_EQ(unmapped, 1u);
  EXPECT_EQ(mapper_->GetCachedBytes(), 60);
  EXPECT_EQ(PageIds(mapper_->GetPages(BlockStore::ExtendedObjectId(kFile, kLive), {0, 10})),
            (std::vector<uint64_t>{1, 2, 3}));
}

TEST_F(CacheMapperTest, SectionsAreFreedFromTheTopDownToADirtyOrKeptPage) {
  // One index of pages 97 to 100 and one call to TryUnmapSection per case. Zero can mean "none"
  // for the dirty and the kept page because the page numbers used here start at 97.
  struct Case {
    std::string label;
    uint64_t section;
    uint64_t dirtyPage;  // 0: none
    uint64_t keptPage;   // 0: none
    uint64_t reclaimed;
    uint64_t stop;
    std::vector<uint64_t> left;
  };
  // Reclaiming starts at page 100 and goes down. With a section of 4 and page 98 dirty, 100 and 99
  // are freed and the walk stops at 98, so 2 are reclaimed. With a section of 10 the answer is 10
  // although only four pages were mapped: numbers without a page count as reclaimed.
  const std::vector<Case> cases = {
      {"SectionBound", 3, 0, 0, 3, PageDescriptor::kNoPage, {97}},
      {"NothingAsked", 0, 0, 0, 0, PageDescriptor::kNoPage, {97, 98, 99, 100}},
      {"TopPageDirty", 3, 100, 0, 0, 100, {97, 98, 99, 100}},
      {"DirtyBelow", 4, 98, 0, 2, 98, {97, 98}},
      {"KeptBelow", 4, 0, 99, 1, 99, {97, 98, 99}},
      {"NoPageLeftBelow", 10, 0, 0, 10, PageDescriptor::kNoPage, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case needs the same four pages and no dirty ones, so the index is closed and opened
    // again with a reset in one transaction before the pages are mapped anew.
    InTransaction([&] {
      mapper_->Close();
      mapper_->Open(true, kFormat);
    });
    Mapped({Page(kFile, 0, 97), Page(kFile, 1, 98), Page(kFile, 2, 99), Page(kFile, 3, 100)});
    if (c.dirtyPage != 0) {
      // Blocks 0 to 3 hold pages 97 to 100, so the block is the page number less 97; page 98 is
      // block 1. The descriptor must name the block the page was mapped to.
      Dirtied({Page(kFile, static_cast<uint32_t>(c.dirtyPage - 97), c.dirtyPage)});
    }
    CacheMapper::TryUnmapResult result;
    InTransaction([&] {
      // The handler refuses keptPage and accepts the rest. A dirty page ends the walk without
      // regard to what the handler would answer: in the cases with a dirty page keptPage is 0, so
      // the handler refuses none.
      result =
          mapper_->TryUnmapSection(c.section, [&](const PageDescriptor& page) { return page.pageId != c.keptPage; });
    });
    EXPECT_EQ(result.reclaimedPages, c.reclaimed);
    EXPECT_EQ(result.stopPageId, c.stop);
    EXPECT_EQ(PageIds(mapper_->GetPages(BlockStore::ExtendedObjectId(kFile, kLive), {0, 10})), c.left);
  }
}

TEST_F(CacheMapperTest, UnpinningInBatchesResumesAtTheLastPosition) {
  Open();
  PageDescriptors pages;
  for (uint32_t block = 0; block < 5; ++block) {
    pages.push_back(Page(kFile, block, block + 1));
  }
  // A pinned page of snapshot 7 in the same object. UnpinAllPages works on the live pages here, so
  // this pin must still be there when the batches are done.
  pages.push_back(Page(kFile, 0, 50, 100, 7));
  Mapped(pages);
  uint64_t pinned = 0;
  InTransaction([&] { pinned = mapper_->PinPages(pages); });
  EXPECT_EQ(pinned, 6u);
  EXPECT_EQ(mapper_->GetPinnedPages(BlockStore::ExtendedObjectId(kFile, kLive)), 5u);
  // The position is handed to each call and moved on by it. A default one starts at the beginning.
  PagePosition position;
  std::vector<uint64_t> reported;
  const auto observer = [&](const PageDescriptor& page, bool) { reported.push_back(page.pageId); };
  uint64_t result = 0;
  InTransaction([&] { result = mapper_->UnpinAllPages(position, 2, observer); });
  // The limit is 2 but the result is 3: the page at which the walk finds the limit reached is
  // counted as well. Limit 0 gives 1 for the same reason at the end of this test. The position
  // stays on block 1, the last page that was unpinned.
  EXPECT_EQ(result, 3u);
  EXPECT_EQ(reported, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(position.blockId, 1u);
  InTransaction([&] { result = mapper_->UnpinAllPages(position, 10, observer); });
  // The second batch visits pages 2, 3, 4 and 5 and counts four. Page 2 was unpinned by the first
  // batch, so the observer does not hear of it a second time.
  EXPECT_EQ(result, 4u) << "starts again on the second page, now unpinned";
  EXPECT_EQ(reported, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(mapper_->GetPinnedPageCount(), 1u) << "the snapshot's page stays pinned";
  EXPECT_EQ(mapper_->GetPinnedPages(BlockStore::ExtendedObjectId(kFile, 7)), 1u);
  PagePosition nothing;
  InTransaction([&] { result = mapper_->UnpinAllPages(nothing, 0, observer); });
  EXPECT_EQ(result, 1u);
}

TEST_F(CacheMapperTest, ARolledBackTransactionRestoresRecordsAndTotals) {
  Open();
  Mapped({Page(kFile, 0, 1, 100)});
  transaction_->Begin();
  PageDescriptor page = Page(kFile, 0, 1, 100);
  page.modTime = mapper_->GetModTime();
  mapper_->MarkPagesDirty({page});
  mapper_->PinPages({page});
  // The totals follow each change at once, before any commit. The rollback therefore has to take
  // back values held by the mapper as well as the records in the store.
  EXPECT_EQ(mapper_->GetDirtyBytes(), 100);
  transaction_->Rollback();
  EXPECT_EQ(mapper_->GetDirtyBytes(), 0);
  EXPECT_EQ(mapper_->GetPinnedPageCount(), 0u);
  EXPECT_FALSE(mapper_->IsDirty(1));
  EXPECT_FALSE(mapper_->LookupPage(1).pinned);
}

// A read compares the count of page record changes before and after its
// wait instead of looking every page up again: every change of a page
// record counts, a rolled-back one too, and what only reads the records
// or marks pages dirty or clean does not.
TEST_F(CacheMapperTest, EveryChangeOfAPageRecordCountsAndNothingElseDoes) {
  struct Case {
    std::string label;
    std::function<void()> work;
    bool changesPages;
  };
  const PageDescriptor first = Page(kFile, 0, 1, 100);
  const PageDescriptor second = Page(kFile, 1, 2, 40);
  const auto keep = [](const PageDescriptor&) { return false; };
  const auto take = [](const PageDescriptor&) { return true; };
  // The cases run in this order on one index and build on each other: page 3 is mapped, then
  // sized, then removed, and page 2 is pinned before it is unpinned and unmapped. Adding or moving
  // a case changes what the later ones find.
  const std::vector<Case> cases = {
      {"LookupAndWalks",
       [&] {
         mapper_->LookupPage(1);
         mapper_->LookupPage(99);
         mapper_->GetPages(first.GetObject(), {0, 5});
         mapper_->IsDirty(1);
         mapper_->GetDirtyTime(1);
         mapper_->ListDirtyPages();
         mapper_->GetPinnedPages(first.GetObject());
       },
       false},
      {"MarkDirty",
       [&] {
         PageDescriptor page = first;
         page.modTime = mapper_->GetModTime();
         mapper_->MarkPagesDirty({page});
       },
       false},
      {"MarkClean", [&] { mapper_->MarkPagesClean(mapper_->ListDirtyPages()); }, false},
      {"TryUnmapKeepingAll",
       [&] {
         mapper_->TryUnmapPages(first.GetObject(), {0, 5}, keep);
       },
       false},
      {"Map", [&] { mapper_->MapPages({}, {Page(kFile, 2, 3, 10)}); }, true},
      {"StoredSize", [&] { mapper_->UpdateStoredSize({}, {Page(kFile, 2, 3, 20)}); }, true},
      {"Version", [&] { mapper_->UpdatePageVersion(second); }, true},
      {"Pin", [&] { mapper_->PinPages({second}); }, true},
      {"Unpin", [&] { mapper_->UnpinPages(kFile, [](const PageDescriptor&, bool) {}); }, true},
      {"RemoveInconsistent", [&] { mapper_->RemoveInconsistentPage(Page(kFile, 2, 3, 20)); }, true},
      {"Unmap",
       [&] {
         mapper_->UnmapPages(second.GetObject(), {1, 2}, [](const PageDescriptor&) {});
       },
       true},
      {"UnmapSectionTop",
       [&] { mapper_->TryUnmapSection(10, [](const PageDescriptor& page) { return page.pageId == 4; }); }, true},
      {"UnmapEvictable", [&] { mapper_->UnmapAllEvictable(take); }, true},
      {"UnmapNothingLeft", [&] { mapper_->UnmapAllEvictable(take); }, false},
  };
  Open();
  Mapped({first, second, Page(kFile, 3, 4, 10)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Only a difference is tested, not its size, as one call may change several records.
    const uint64_t before = mapper_->GetPageRecordChanges();
    InTransaction(c.work);
    EXPECT_EQ(mapper_->GetPageRecordChanges() != before, c.changesPages);
  }
  EXPECT_FALSE(mapper_->LookupPage(1).HasPage()) << "the cases ran to the end";

  // The rollback takes the page away again, but the count does not go back. Otherwise a reader
  // that compared the counts before and after could miss that the records had changed in between.
  const uint64_t before = mapper_->GetPageRecordChanges();
  transaction_->Begin();
  mapper_->MapPages({}, {first});
  transaction_->Rollback();
  EXPECT_GT(mapper_->GetPageRecordChanges(), before) << "a change rolled back counts";
  EXPECT_FALSE(mapper_->LookupPage(1).HasPage());
}

// One walk of the page's key answers a look-up, merged with the open
// transaction's own changes: a record the store holds and the transaction
// deleted is gone, one only the transaction holds is there.
// With and without a read scope, whose view answers the look-ups of keys
// the transaction does not hold directly.
TEST_F(CacheMapperTest, LookingUpAPageSeesTheOpenTransactionsChanges) {
  Open();
  Mapped({Page(kFile, 0, 1, 100), Page(kFile, 1, 3, 30)});
  for (const bool inScope : {false, true}) {
    SCOPED_TRACE(inScope ? "in a read scope" : "without a read scope");
    // The scope is opened before Begin and lives past Rollback, so one view serves look-ups
    // before, during and after the transaction. The held changes have to be laid over that view
    // while the transaction is open and vanish with it.
    std::optional<TransactionKeyStore::ReadScope> scope;
    if (inScope) {
      scope.emplace(*keyStore_);
    }
    EXPECT_EQ(mapper_->LookupPage(3).checksum, "sum3");
    transaction_->Begin();
    EXPECT_EQ(mapper_->LookupPage(1).checksum, "sum1");
    mapper_->RemoveInconsistentPage(Page(kFile, 0, 1, 100));
    EXPECT_FALSE(mapper_->LookupPage(1).HasPage());
    // Page 2 takes block 0, which page 1 held until the line above. Page 3 is touched by neither
    // change and must read the same throughout.
    mapper_->MapPages({}, {Page(kFile, 0, 2, 50)});
    const PageDescriptor held = mapper_->LookupPage(2);
    EXPECT_EQ(held.blockId, 0u);
    EXPECT_EQ(held.storedBytes, 50u);
    EXPECT_EQ(held.checksum, "sum2");
    EXPECT_EQ(mapper_->LookupPage(3).checksum, "sum3");
    transaction_->Rollback();
    EXPECT_TRUE(mapper_->LookupPage(1).HasPage());
    EXPECT_FALSE(mapper_->LookupPage(2).HasPage());
  }
}

// What one walk over the page records answers is what a lookup of each
// number answers, however the numbers lie: together, with gaps, out of
// order, twice, absent, far apart, and with changes the open transaction
// holds (a page dropped, one mapped) among them.
TEST_F(CacheMapperTest, LookingUpManyPagesAnswersAsOneLookupOfEach) {
  Open();
  PageDescriptors pages;
  for (uint64_t pageId : {1, 2, 3, 5, 6, 9, 200, 201, 5000}) {
    // Sizes differ from page to page, 11 bytes for page 1 and 210 for page 200, so an answer put
    // at the wrong position of the result is noticed by its size as well as by its checksum.
    pages.push_back(Page(kFile, static_cast<uint32_t>(pageId), pageId, 10 + static_cast<uint32_t>(pageId)));
  }
  Mapped(pages);
  struct LookupCase {
    std::string name;
    std::vector<uint64_t> pageIds;
  };
  const std::vector<LookupCase> cases = {
      {"none", {}},
      {"one", {5}},
      {"one that has no page", {4}},
      {"a run", {1, 2, 3}},
      {"a run with gaps and absent numbers", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"out of order and twice", {6, 1, 9, 6, 3}},
      {"far apart", {1, 200, 5000, 201}},
      {"held changes among them", {1, 2, 3, 7, 8}},
  };
  transaction_->Begin();
  // Page 2 is gone and page 7 is there only for this transaction. The cases above that name 2, 7
  // or 8 thus mix a held deletion, a held mapping and a number that has no page at all.
  mapper_->RemoveInconsistentPage(pages[1]);
  mapper_->MapPages({}, {Page(kOther, 0, 7, 70)});
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PageDescriptors found = mapper_->LookupPages(c.pageIds);
    // Answers stand in the order of the question, one for each number asked. {6, 1, 9, 6, 3} gives
    // five descriptors, page 6 at positions 0 and 3, and an absent number keeps its place with an
    // empty descriptor.
    ASSERT_EQ(found.size(), c.pageIds.size());
    for (size_t i = 0; i < found.size(); ++i) {
      SCOPED_TRACE(c.pageIds[i]);
      const PageDescriptor one = mapper_->LookupPage(c.pageIds[i]);
      EXPECT_EQ(found[i].HasPage(), one.HasPage());
      EXPECT_EQ(found[i].pageId, one.pageId);
      EXPECT_EQ(found[i].objectId, one.objectId);
      EXPECT_EQ(found[i].blockId, one.blockId);
      EXPECT_EQ(found[i].storedBytes, one.storedBytes);
      EXPECT_EQ(found[i].checksum, one.checksum);
      EXPECT_EQ(found[i].version, one.version);
    }
  }
  EXPECT_FALSE(mapper_->LookupPages({2}).front().HasPage());
  EXPECT_EQ(mapper_->LookupPages({7, 8}).front().objectId, kOther);
  transaction_->Rollback();
}

// A write sizes and marks all its pages in one call each, which read every
// page's records before changing any: the index must end as one call per
// page leaves it, for pages clean and dirty, known and new, near together
// and far apart, and for a page given twice.
TEST_F(CacheMapperTest, SizingAndMarkingManyPagesAtOnceLeavesTheRecordsOfOneCallPerPage) {
  // Pages 1 to 4 and 300 sized and 2, 4 and 300 dirty before; 5 and 6 new.
  const auto before = [](CacheMapper& mapper, CacheTransaction& transaction) {
    transaction.Begin();
    mapper.Open(false, kFormat);
    PageDescriptors known;
    for (uint64_t pageId : {1, 2, 3, 4, 300}) {
      known.push_back(Page(kFile, static_cast<uint32_t>(pageId), pageId, 10));
    }
    PageDescriptors unsized = known;
    for (PageDescriptor& page : unsized) {
      page.storedBytes = PageDescriptor::kUnknownSize;
    }
    mapper.MapPages({}, unsized);
    mapper.MapPages(
        {}, {Page(kFile, 5, 5, PageDescriptor::kUnknownSize), Page(kFile, 6, 6, PageDescriptor::kUnknownSize)});
    mapper.UpdateStoredSize({}, known);
    PageDescriptors dirty = {known[1], known[3], known[4]};
    for (size_t i = 0; i < dirty.size(); ++i) {
      // Fixed times instead of GetModTime, which follows the system clock: two indexes built one
      // after the other are compared record by record, and clock times would make their dirty
      // records differ.
      dirty[i].modTime = 100 + i;
    }
    mapper.MarkPagesDirty(dirty);
    transaction.Commit();
  };
  struct WriteCase {
    std::string name;
    std::vector<uint64_t> pageIds;
  };
  const std::vector<WriteCase> cases = {
      {"a run over clean, dirty and new pages", {1, 2, 3, 4, 5, 6}},
      {"out of order", {6, 2, 5, 1}},
      {"far apart", {1, 300, 6}},
      {"a page given twice", {2, 3, 2, 5}},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    PageDescriptors written;
    for (size_t i = 0; i < c.pageIds.size(); ++i) {
      // Size and time depend on the position in the list, not on the page. For {2, 3, 2, 5} page 2
      // is sized 20 and then 22 and marked at 1000 and then 1002; the later values must remain,
      // and the difference of 2 must be added to the totals just once.
      PageDescriptor page =
          Page(kFile, static_cast<uint32_t>(c.pageIds[i]), c.pageIds[i], 20 + static_cast<uint32_t>(i));
      page.modTime = 1000 + i;
      written.push_back(page);
    }
    std::vector<std::vector<std::pair<std::string, std::string>>> records;
    std::vector<std::vector<long>> totals;
    // Two runs on separate databases from the same start, the first with one call for all pages,
    // the second with a call per page. Index 0 and 1 of records and totals are these two runs.
    for (const bool atOnce : {true, false}) {
      StoreMaker maker(Beneath::Lmdb);
      auto keyStore = std::make_shared<TransactionKeyStore>(maker.Function());
      auto transaction = std::make_shared<CacheTransaction>(keyStore);
      CacheMapper mapper(keyStore, transaction, nullptr);
      before(mapper, *transaction);
      transaction->Begin();
      if (atOnce) {
        mapper.UpdateStoredSize({}, written);
        mapper.MarkPagesDirty(written);
      } else {
        // All pages are sized before the first is marked, as in the run above. Sizing and marking
        // page by page would be a different order of changes.
        for (const PageDescriptor& page : written) {
          mapper.UpdateStoredSize({}, {page});
        }
        for (const PageDescriptor& page : written) {
          mapper.MarkPagesDirty({page});
        }
      }
      transaction->Commit();
      records.push_back(SortedRecords(*keyStore->GetStore()));
      totals.push_back({mapper.GetDirtyBytes(), mapper.GetCachedBytes()});
    }
    EXPECT_EQ(records[0], records[1]);
    EXPECT_EQ(totals[0], totals[1]);
  }
}

// A write sizes its pages in a read scope, whose view shows which records
// already hold what the write would put: the index must end as sizing
// without one (every record put) leaves it, whether the page comes again
// as it is, changed in any one field, or changed by the open transaction,
// and whether it is sized alone (its record searched for) or with the page
// after it (the records of both read in one walk).
TEST_F(CacheMapperTest, SizingInAReadScopeLeavesTheRecordsOfSizingWithoutOne) {
  struct SizeCase {
    std::string name;
    std::function<void(PageDescriptor&)> change;
    bool heldPin;
  };
  // Page 1 starts with checksum "sum1". "sum9" changes the record but not its length and "sum10"
  // changes both, so a comparison by length alone is caught. The last case leaves the descriptor
  // as it is and changes only the pin.
  const std::vector<SizeCase> cases = {
      {"the page as it is", [](PageDescriptor&) {}, false},
      {"another checksum of the same length", [](PageDescriptor& page) { page.checksum = "sum9"; }, false},
      {"a longer checksum", [](PageDescriptor& page) { page.checksum = "sum10"; }, false},
      {"another size", [](PageDescriptor& page) { page.storedBytes = 60; }, false},
      {"another version", [](PageDescriptor& page) { page.version = Version(2, 9); }, false},
      {"pinned by the open transaction", [](PageDescriptor&) {}, true},
  };
  for (const bool withNext : {false, true}) {
    for (const SizeCase& c : cases) {
      SCOPED_TRACE(c.name + (withNext ? ", with the page after it" : ", alone"));
      std::vector<std::vector<std::pair<std::string, std::string>>> records;
      std::vector<std::vector<long>> totals;
      for (const bool inScope : {false, true}) {
        SCOPED_TRACE(inScope ? "in a read scope" : "without a read scope");
        StoreMaker maker(Beneath::Lmdb);
        auto keyStore = std::make_shared<TransactionKeyStore>(maker.Function());
        auto transaction = std::make_shared<CacheTransaction>(keyStore);
        CacheMapper mapper(keyStore, transaction, nullptr);
        transaction->Begin();
        mapper.Open(false, kFormat);
        mapper.MapPages(
            {}, {Page(kFile, 0, 1, PageDescriptor::kUnknownSize), Page(kFile, 1, 2, PageDescriptor::kUnknownSize)});
        mapper.UpdateStoredSize({}, {Page(kFile, 0, 1, 100), Page(kFile, 1, 2, 40)});
        transaction->Commit();
        transaction->Begin();
        // Opened after the setup was committed and before the pin is set, so the view shows page 1
        // without the pin. Sizing has to use the record the transaction holds; going by the view
        // it would lose the pin or take the record for unchanged.
        std::optional<TransactionKeyStore::ReadScope> scope;
        if (inScope) {
          scope.emplace(*keyStore);
        }
        if (c.heldPin) {
          mapper.PinPages({Page(kFile, 0, 1, 100)});
        }
        PageDescriptor written = Page(kFile, 0, 1, 100);
        c.change(written);
        const uint64_t changes = mapper.GetPageRecordChanges();
        PageDescriptors sized = {written};
        if (withNext) {
          sized.push_back(Page(kFile, 1, 2, 40));
        }
        mapper.UpdateStoredSize({}, sized);
        // Holds for the page that comes again as it is, too: the count rises even where the stored
        // record already has what would be put.
        EXPECT_GT(mapper.GetPageRecordChanges(), changes) << "a page sized counts as a change of its records";
        transaction->Commit();
        scope.reset();
        records.push_back(SortedRecords(*keyStore->GetStore()));
        totals.push_back(
            {mapper.GetDirtyBytes(), mapper.GetCachedBytes(), static_cast<long>(mapper.GetPinnedPageCount())});
        const PageDescriptor found = mapper.LookupPage(1);
        EXPECT_EQ(found.checksum, written.checksum);
        EXPECT_EQ(found.storedBytes, written.storedBytes);
        EXPECT_EQ(found.version, written.version);
        // The descriptor handed to the sizing says unpinned, yet the pin must survive; only the
        // pin call decides about it.
        EXPECT_EQ(found.pinned, c.heldPin);
      }
      EXPECT_EQ(records[0], records[1]);
      EXPECT_EQ(totals[0], totals[1]);
    }
  }
}

// Marking a page dirty again tells the observer that its object is dirty
// exactly when the index holds no dirty order record of the object: one
// search for the page's own record must not decide otherwise when that
// record is missing or damaged, in a read scope or without one.
TEST_F(CacheMapperTest, MarkingADirtyPageAgainTellsTheObserverOnlyWhenItsObjectHadNoOrderRecord) {
  // What happens to the by-object order record of page 1 between the two markings. The other
  // records of the page stay, so the mapper still knows it as dirty.
  enum class OwnRecord { Kept, Deleted, Damaged };
  struct MarkCase {
    std::string name;
    OwnRecord own;
    bool otherDirty;
    bool told;
  };
  // Only the second case is told: the lost record was the only one of the object. With page 2
  // dirty as well the object still has a record, and a damaged record still exists under its key,
  // so in both cases the object counts as dirty already.
  const std::vector<MarkCase> cases = {
      {"its order record kept", OwnRecord::Kept, false, false},
      {"its order record lost, no other dirty page", OwnRecord::Deleted, false, true},
      {"its order record lost, another page of the object dirty", OwnRecord::Deleted, true, false},
      {"its order record damaged", OwnRecord::Damaged, false, false},
  };
  for (const MarkCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool inScope : {false, true}) {
      SCOPED_TRACE(inScope ? "in a read scope" : "without a read scope");
      StoreMaker maker(Beneath::Lmdb);
      auto keyStore = std::make_shared<TransactionKeyStore>(maker.Function());
      auto transaction = std::make_shared<CacheTransaction>(keyStore);
      RecordingObserver observer;
      CacheMapper mapper(keyStore, transaction, &observer);
      transaction->Begin();
      mapper.Open(false, kFormat);
      PageDescriptors pages = {Page(kFile, 0, 1, 100), Page(kFile, 1, 2, 40)};
      mapper.MapPages({}, pages);
      pages[0].modTime = mapper.GetModTime();
      pages[1].modTime = mapper.GetModTime();
      mapper.MarkPagesDirty(c.otherDirty ? pages : PageDescriptors{pages[0]});
      transaction->Commit();
      const Tuple own = R::ObjectDirtyKey(kFile, pages[0].modTime, 1);
      // The damage goes straight to the store between two transactions, so the mapper is not told
      // of it. Damaging means a one-byte value under the unchanged key.
      if (c.own == OwnRecord::Deleted) {
        keyStore->GetStore()->Delete(own.GetRange());
      } else if (c.own == OwnRecord::Damaged) {
        keyStore->GetStore()->Put(own.GetRange(), MemRange("x", 1));
      }
      observer.events.clear();
      transaction->Begin();
      std::optional<TransactionKeyStore::ReadScope> scope;
      if (inScope) {
        scope.emplace(*keyStore);
      }
      PageDescriptor again = pages[0];
      again.modTime = mapper.GetModTime();
      // No page is newly dirty, whatever became of the order record: whether the page was dirty is
      // answered from its other dirty records. Its time moves on in all cases, as the last check
      // shows.
      EXPECT_EQ(mapper.MarkPagesDirty({again}), 0u);
      transaction->Commit();
      EXPECT_EQ(observer.events,
                c.told ? std::vector<std::string>{"dirty " + kFile.ToString()} : std::vector<std::string>{});
      EXPECT_EQ(mapper.GetDirtyTime(1), again.modTime);
    }
  }
}

TEST_F(CacheMapperTest, LookingUpManyDirtyTimesAnswersAsOneLookupOfEach) {
  Open();
  PageDescriptors pages;
  for (uint64_t pageId : {1, 2, 3, 5, 6, 9, 200, 201, 5000}) {
    pages.push_back(Page(kFile, static_cast<uint32_t>(pageId), pageId));
  }
  Mapped(pages);
  // By index into the list these are pages 1, 3, 5, 9, 201 and 5000; pages 2, 6 and 200 stay
  // clean. The cases below therefore mix dirty, clean and absent numbers.
  const PageDescriptors dirtied = Dirtied({pages[0], pages[2], pages[3], pages[5], pages[7], pages[8]});
  const std::vector<std::vector<uint64_t>> cases = {
      {},
      {3},
      {2},
      {1, 2, 3},
      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
      {6, 1, 9, 6, 3},
      {1, 200, 5000, 201},
      {1, 2, 3, 7, 8, 9},
  };
  // Cleaning needs the descriptor with the time the page was marked with, and the listing supplies
  // it.
  const PageDescriptor firstDirty = mapper_->ListDirtyPages().front();
  ASSERT_EQ(firstDirty.pageId, 1u);
  transaction_->Begin();
  // Changes the transaction holds count as the index's.
  mapper_->MarkPagesClean({firstDirty});
  PageDescriptor seventh = Page(kFile, 7, 7);
  seventh.modTime = mapper_->GetModTime();
  mapper_->MarkPagesDirty({seventh});
  // The answers without a read scope (every look-up a walk), which those
  // in one (direct searches of its view) must equal.
  std::vector<std::vector<uint64_t>> walked;
  // The round without a scope must come first, because it fills the list that the second round
  // compares with, case by case.
  for (const bool inScope : {false, true}) {
    SCOPED_TRACE(inScope ? "in a read scope" : "without a read scope");
    std::optional<TransactionKeyStore::ReadScope> scope;
    if (inScope) {
      scope.emplace(*keyStore_);
    }
    for (size_t c = 0; c < cases.size(); ++c) {
      const std::vector<uint64_t>& pageIds = cases[c];
      SCOPED_TRACE(::testing::PrintToString(pageIds));
      const std::vector<uint64_t> times = mapper_->DirtyTimes(pageIds);
      ASSERT_EQ(times.size(), pageIds.size());
      std::vector<uint64_t> each;
      for (size_t i = 0; i < times.size(); ++i) {
        each.push_back(mapper_->GetDirtyTime(pageIds[i]));
        EXPECT_EQ(times[i], each.back()) << pageIds[i];
      }
      if (inScope) {
        EXPECT_EQ(each, walked[c]);
      } else {
        walked.push_back(each);
      }
    }
    EXPECT_EQ(mapper_->DirtyTimes({1, 3})[0], 0u) << "cleaned in the open transaction";
    EXPECT_EQ(mapper_->GetDirtyTime(1), 0u) << "cleaned in the open transaction";
    EXPECT_NE(mapper_->DirtyTimes({7, 8})[0], 0u) << "dirtied in the open transaction";
    EXPECT_EQ(mapper_->GetDirtyTime(7), seventh.modTime) << "dirtied in the open transaction";
    EXPECT_EQ(mapper_->GetDirtyTime(3), dirtied[1].modTime) << "dirty in the store";
  }
  transaction_->Rollback();
}

}  // namespace

namespace {

class CacheMapperRecoveryTest : public CacheMapperTest {
 protected:
  // An index as a process leaves it that ends without closing: pages mapped,
  // sized, dirty and pinned, no saved totals.
  void UncleanIndex() {
    // Gives 40 + 7 = 47 dirty bytes, 100 + 40 + 7 + 9 = 156 cached bytes and 2 pinned pages, one
    // of them of snapshot 5. The totals are read before Build throws the mapper away; newest_ is
    // the time of page 3, the last one marked.
    Open();
    Mapped({Page(kFile, 0, 1, 100), Page(kFile, 1, 2, 40), Page(kOther, 0, 3, 7), Page(kFile, 0, 4, 9, 5)});
    newest_ = Dirtied({Page(kFile, 1, 2, 40), Page(kOther, 0, 3, 7)}).back().modTime;
    InTransaction([&] { mapper_->PinPages({Page(kFile, 0, 1, 100), Page(kFile, 0, 4, 9, 5)}); });
    saved_ = {mapper_->GetDirtyBytes(), mapper_->GetCachedBytes(), static_cast<long>(mapper_->GetPinnedPageCount())};
    Build();
  }

  void Recover() {
    InTransaction([&] { mapper_->OpenForRecovery(kFormat); });
  }

  std::vector<long> Totals() {
    return {mapper_->GetDirtyBytes(), mapper_->GetCachedBytes(), static_cast<long>(mapper_->GetPinnedPageCount())};
  }

  uint64_t newest_ = 0;
  std::vector<long> saved_;
};

TEST_F(CacheMapperRecoveryTest, AnUncleanStopIsRecoveredFromTheRecords) {
  UncleanIndex();
  LogCapture log("DataCache.PageMapper");
  Recover();
  EXPECT_TRUE(mapper_->IsOpened());
  EXPECT_EQ(Totals(), saved_);
  EXPECT_EQ(Totals(), (std::vector<long>{47, 156, 2}));
  // The records hold the only trace of the times handed out before the stop, so the recovery must
  // go on above the newest dirty time it finds.
  EXPECT_GT(mapper_->GetModTime(), newest_);
  EXPECT_EQ(log.Count(4, "Mapper ReOpen failed. Doing a thorough recovery."), 1) << log.Joined();
  EXPECT_EQ(log.Count("Recovered stats: dirtyBytes=47 cachedBytes=156"), 1) << log.Joined();
}

TEST_F(CacheMapperRecoveryTest, ACleanCloseOpensWithoutRecovery) {
  Open();
  Mapped({Page(kFile, 0, 1, 100)});
  InTransaction([&] { mapper_->Close(); });
  Build();
  LogCapture log("DataCache.PageMapper");
  Recover();
  EXPECT_EQ(mapper_->GetCachedBytes(), 100);
  // The saved totals are there, so OpenForRecovery takes them over as a plain Open does and does
  // not walk the records.
  EXPECT_EQ(log.Count("thorough recovery"), 0) << log.Joined();
  ExpectWrapped<InvalidStateException>([&] { mapper_->OpenForRecovery(kFormat); }, "CacheMapper is already opened.");
}

TEST_F(CacheMapperRecoveryTest, WithoutDirtyPagesTimesStartAtTheSystemTime) {
  Open();
  Mapped({Page(kFile, 0, 1, 100)});
  Build();
  // Taken before the recovery, in nanoseconds. With no dirty page there is no earlier time to
  // continue from, and the first time handed out must lie above this one.
  const uint64_t before = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  Recover();
  EXPECT_GT(mapper_->GetModTime(), before);
}

TEST_F(CacheMapperRecoveryTest, DamagedRecordsFailTheRecoveryAndChangeNothing) {
  struct Case {
    std::string label;
    std::function<void(KeyStore&)> damage;
    std::string message;
  };
  // Each case breaks the agreement between two kinds of records: a dirty page without its record
  // by time, a dirty page whose page record is gone, and a page record that names block 9 while
  // block 0 is mapped to that page. The damage runs after the index was rebuilt, so mapper_ in the
  // first case is the new, unopened mapper.
  const std::vector<Case> cases = {
      {"DirtyPageWithoutItsTimeRecord",
       [&](KeyStore& store) {
         uint64_t time = mapper_->GetDirtyTime(2);
         store.Delete(R::TimeDirtyKey(time, 2).GetRange());
       },
       "Mapper hit bad dirty page metadata"},
      {"DirtyRecordOfNoPage", [](KeyStore& store) { store.Delete(R::PageRecordKey(3).GetRange()); },
       "Mapper found inconsistency between physical and page layouts. "},
      {"PageRecordOfAnotherBlock",
       [](KeyStore& store) {
         PageDescriptor other = Page(kFile, 9, 1, 100);
         store.Put(R::PageRecordKey(1).GetRange(), R::PageRecordValue(other).GetRange());
       },
       "Mapper found inconsistency between physical and page layouts. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    UncleanIndex();
    c.damage(*keyStore_->GetStore());
    transaction_->Begin();
    const Thrown thrown = ThrownBy<InvalidStateException>([&] { mapper_->OpenForRecovery(kFormat); });
    // The message tells the kind of damage, and the exception leaves the mapper unopened. A caller
    // must roll the transaction back before it tries anything else, as is done here.
    EXPECT_EQ(thrown.message, c.message);
    EXPECT_FALSE(thrown.extras.empty()) << "the damaged page is named";
    transaction_->Rollback();
    EXPECT_FALSE(mapper_->IsOpened());
    // The next case starts from an empty index.
    InTransaction([&] { mapper_->Open(true, kFormat); });
    // Closing saves the totals of the empty index. Without it the plain Open at the start of the
    // next UncleanIndex would find an index without totals and throw.
    InTransaction([&] { mapper_->Close(); });
    Build();
  }
}

TEST_F(CacheMapperRecoveryTest, InconsistentPagesAreHandedOverAndTheWalkGoesOn) {
  UncleanIndex();
  Recover();
  // Page 2 is dirty but has lost its by-object record.
  keyStore_->GetStore()->Delete(R::ObjectDirtyKey(kFile, mapper_->GetDirtyTime(2), 2).GetRange());
  std::vector<std::string> seen;
  InTransaction([&] {
    mapper_->VerifyPages(
        [&](const PageDescriptor& page, bool dirty) {
          // Called for pages whose records agree with each other. Returning false hands the page
          // to the second handler, just as a disagreement in the records does.
          seen.push_back("check " + std::to_string(page.pageId) + (dirty ? " dirty" : ""));
          return page.pageId != 4;  // the data file refuses page 4
        },
        [&](const PageDescriptor& page) {
          seen.push_back("drop " + std::to_string(page.pageId));
          // The walk itself removes nothing; this handler does, in the middle of the walk, and the
          // walk must still reach the pages after it.
          mapper_->RemoveInconsistentPage(page);
        });
  });
  // Page 2 is dropped without a check because its dirty records disagree. Page 4 passes that test
  // but is refused by the first handler, so it appears twice.
  EXPECT_EQ(seen, (std::vector<std::string>{"check 1", "drop 2", "check 3 dirty", "check 4", "drop 4"}));
  EXPECT_FALSE(mapper_->LookupPage(2).HasPage());
  EXPECT_FALSE(mapper_->IsDirty(2));
  EXPECT_FALSE(mapper_->LookupPage(4).HasPage());
  // From 47, 156 and 2: dropping page 2 takes 40 dirty and 40 cached bytes, dropping page 4 takes
  // 9 cached bytes and one pin, which leaves 7, 107 and 1.
  EXPECT_EQ(Totals(), (std::vector<long>{7, 107, 1}));
}

}  // namespace
